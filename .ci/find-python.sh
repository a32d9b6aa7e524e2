# Sourced by the .ci scripts. find_python VERSION prints the interpreter of CPython VERSION
# (major.minor): the newest pyenv install of it, else python<version> on the search path.
# Prints nothing when there is none.
find_python() {
    local version=$1 candidate=""
    if command -v pyenv >/dev/null 2>&1; then
        local full
        full=$(pyenv versions --bare 2>/dev/null | grep -E "^${version//./\\.}\.[0-9]+$" |
            sort -V | tail -n 1)
        [ -n "$full" ] && candidate="$(pyenv root)/versions/$full/bin/python$version"
    fi
    [ -z "$candidate" ] && candidate=$(command -v "python$version" 2>/dev/null)
    [ -n "$candidate" ] || return 0
    # A pyenv shim for a version that is not selected fails here.
    local actual
    actual=$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
    [ "$actual" = "$version" ] && echo "$candidate"
}
