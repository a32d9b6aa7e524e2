"""velmora's command line: the application lives in velmora.cli.app."""
