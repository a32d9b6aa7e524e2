"""velmora.show: turning converted objects into viewer messages (text, bytes, streams, files)."""

import base64
import io
import pathlib
import re
import typing

import pytest

from velmora import show

PNG_HEADER = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"
# An HTML page that the YAML loader reads as one plain scalar.
DOCTYPE_AND_COLON = "<!DOCTYPE html>\n<html>a:b</html>"


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


class Handle(typing.IO):
    """A typing.IO instance, which no conversion may hand on."""


class Stream:
    """A readable object that is no file: read() hands back what it was given."""

    def __init__(self, value):
        self.value = value
        self.reads = 0

    def read(self):
        self.reads += 1
        return self.value


def message(obj, mime=None):
    msg = show._validate_into_message(obj, mime=mime)
    return msg.mime, msg.content


@pytest.fixture
def recorded_messages(monkeypatch):
    """ShowMessage replaced by a recorder of the keywords it is built with."""
    monkeypatch.setattr(show, "ShowMessage", lambda *args, **kwargs: (args, list(kwargs.items())))


class TestMessageKinds:
    @pytest.mark.parametrize(
        "obj, mime, expected",
        [
            ("a: 1\nb: 2", None, ("yaml", "a: 1\nb: 2")),
            ("a: 1\nb: 2", "", ("yaml", "a: 1\nb: 2")),
            ("a: 1\nb: 2", "json", ("json", "a: 1\nb: 2")),
            (b"hello", None, ("plain", "hello")),
            ("héllo ✓".encode(), None, ("plain", "héllo ✓")),
            (b"\x01\x00\xff", None, ("base64", "AQD/")),
            (b"\x01\x00\xff", "png", ("png", "AQD/")),
            ("base64:not base64 at all", None, ("base64", "not base64 at all")),
            ("base64:base64:x", None, ("base64", "base64:x")),
            ("base64:abc", "png", ("png", "abc")),
            ("Base64:abc", None, ("plain", "Base64:abc")),
            ('{"a": 1}', None, ("plain", '{"a": 1}')),
            ('{\n  "a": 1\n}', None, ("json", '{\n  "a": 1\n}')),
            ('{\n  "a": 1,\n}', None, ("yaml", '{\n  "a": 1,\n}')),
            ('[\n  "a:b"\n]', None, ("yaml", '[\n  "a:b"\n]')),
            ("[\n  1,\n  2\n]", None, ("plain", "[\n  1,\n  2\n]")),
            ("a: b: c\nd", None, ("plain", "a: b: c\nd")),
            ("<html>\n<p>x: y</p>\n</html>", None, ("html", "<html>\n<p>x: y</p>\n</html>")),
            ("<!DOCTYPE html><p>hi</p>", None, ("html", "<!DOCTYPE html><p>hi</p>")),
            (DOCTYPE_AND_COLON, None, ("yaml", DOCTYPE_AND_COLON)),
            ("<!doctype html><p>hi</p>", None, ("plain", "<!doctype html><p>hi</p>")),
            ("<HTML></HTML>", None, ("plain", "<HTML></HTML>")),
            ("<html></html>", None, ("html", "<html></html>")),
            ("", None, ("plain", "")),
        ],
    )
    def test_text_kinds(self, obj, mime, expected):
        assert message(obj, mime) == expected

    @pytest.mark.parametrize("mime", [None, "png", "yaml"])
    def test_mapping_is_compact_json_in_key_order(self, mime):
        class Mapping(dict):
            pass

        for mapping in ({"z": 1, "a": [1, {"b": None}]}, Mapping(z=1, a=[1, {"b": None}])):
            assert message(mapping, mime) == ("dict", '{"z":1,"a":[1,{"b":null}]}')

    def test_gds_kind_passes_the_object_untouched(self, recorded_messages):
        stream = Stream("never read")
        for obj in ({"instances": {}}, stream, "/no/such.gds"):
            assert show._validate_into_message(obj, mime="gds") == (
                (),
                [("mime", "gds"), ("content", obj)],
            )
        assert stream.reads == 0

    def test_message_is_built_from_two_keywords(self, recorded_messages):
        assert show._validate_into_message("x") == ((), [("mime", "plain"), ("content", "x")])
        expected = ((), [("mime", "yaml"), ("content", "x")])
        assert show._validate_into_message("x", "yaml") == expected

    def test_unserialisable_mapping_fails(self):
        with pytest.raises(TypeError):
            show._validate_into_message({"a": object()})


class TestIntoString:
    def test_streams_are_read_to_their_end(self):
        text = io.StringIO("a: 1\nb: 2")
        assert show._validate_into_string(text) == "a: 1\nb: 2"
        assert text.read() == "" and not text.closed
        assert show._validate_into_string(io.BytesIO(b"\x00\x01")) == "base64:AAE="
        encoded = base64.b64encode(PNG_HEADER).decode()
        assert message(io.BytesIO(PNG_HEADER), "png") == ("png", encoded)

    def test_file_names_are_replaced_by_the_file_contents(self, tmp_path):
        text_file = tmp_path / "notes.txt"
        text_file.write_text("a: 1\nb: 2\n", encoding="utf-8")
        binary_file = tmp_path / "blob.bin"
        binary_file.write_bytes(b"\x00\x10")
        name = str(text_file)
        for given in (name, text_file, name.encode(), Stream(name), io.StringIO(name)):
            assert show._validate_into_string(given) == "a: 1\nb: 2\n"
        assert show._validate_into_string(binary_file) == "base64:ABA="
        assert show._validate_into_string(str(tmp_path)) == str(tmp_path)
        assert show._validate_into_string(name + "\n") == name + "\n"

    def test_path_object_without_file_fails_but_text_stays_text(self, tmp_path):
        missing = tmp_path / "missing.txt"
        with pytest.raises(FileNotFoundError):
            show._validate_into_string(missing)
        assert message(str(missing)) == ("plain", str(missing))

    @pytest.mark.parametrize(
        "given, shown",
        [(None, "None"), (3, "3"), ([1], "[1]"), (bytearray(b"ab"), "bytearray(b'ab')")],
    )
    def test_unparseable_objects(self, given, shown):
        with pytest.raises(RuntimeError) as raised:
            show._validate_into_string(given)
        assert str(raised.value) == f"Could not parse given object {shown} as string."

    def test_unparseable_stream_names_the_stream_itself(self):
        stream = Stream(42)
        with pytest.raises(RuntimeError, match=re.escape(f"object {stream} as string.")):
            show._validate_into_message(stream)
        assert stream.reads == 1

    @pytest.mark.parametrize(
        "given, error, text",
        [
            (MyStr("x"), TypeError, "Expected unicode, got MyStr"),
            (MyBytes(b"x"), TypeError, "'bts' has incorrect type (expected bytes, got MyBytes)"),
            (b"\xff\xfe", UnicodeDecodeError, "can't decode byte 0xff"),
            (Stream(Handle()), AssertionError, ""),
        ],
    )
    def test_refused_values(self, given, error, text):
        with pytest.raises(error) as raised:
            show._validate_into_string(given)
        assert text in str(raised.value)

    def test_stream_read_failure_travels(self):
        class Broken:
            def read(self):
                raise OSError("disk gone")

        with pytest.raises(OSError, match="disk gone"):
            show._validate_into_string(Broken())


class TestDetectors:
    def test_buffer_lookup_only(self):
        class Failing:
            @property
            def read(self):
                raise ValueError("no")

        class Interrupting:
            @property
            def read(self):
                raise KeyboardInterrupt

        assert show._is_buffer(io.BytesIO()) is True
        assert show._is_buffer(Stream(1)) is True
        assert show._is_buffer("read") is False
        assert show._is_buffer(Failing()) is False
        with pytest.raises(KeyboardInterrupt):
            show._is_buffer(Interrupting())

    def test_file_path(self, tmp_path):
        plain = tmp_path / "plain.txt"
        plain.write_text("x")
        odd = tmp_path / "line\nbreak.txt"
        odd.write_text("x")
        assert show._is_file_path(plain) is True
        assert show._is_file_path(tmp_path / "missing") is True
        assert show._is_file_path(pathlib.PurePosixPath(plain)) is False
        assert show._is_file_path(str(plain)) is True
        assert show._is_file_path(MyStr(plain)) is True
        assert show._is_file_path(str(odd)) is False
        assert show._is_file_path(str(tmp_path)) is False
        assert show._is_file_path(str(plain).encode()) is False

    @pytest.mark.parametrize(
        "detector, value, expected",
        [
            (show._is_binary, b"", False),
            (show._is_binary, b"abc", False),
            (show._is_binary, b"ab\x00", True),
            (show._is_base64, "base64:", True),
            (show._is_base64, "Base64:x", False),
            (show._is_base64, " base64:x", False),
            (show._is_json, '{"a": 1}', False),
            (show._is_json, '{\n"a": 1}', True),
            (show._is_json, '{\n"a" 1}', False),
            (show._is_json, '[\n{"a": 1}]', True),
            (show._is_yaml, "a: 1", False),
            (show._is_yaml, "a\nb", False),
            (show._is_yaml, "a:\n", True),
            (show._is_yaml, "a: [\n", False),
            (show._is_html, "<html>x</html>", True),
            (show._is_html, "<html>", False),
            (show._is_html, "</html><html", True),
            (show._is_html, "<!DOCTYPE html>", True),
        ],
    )
    def test_detectors(self, detector, value, expected):
        assert detector(value) is expected

    @pytest.mark.parametrize(
        "detector, value",
        [
            (show._is_binary, "text"),
            (show._is_binary, MyBytes(b"x")),
            (show._is_base64, b"base64:"),
            (show._is_json, MyStr("{}")),
            (show._is_yaml, None),
            (show._is_html, 1),
        ],
    )
    def test_detectors_take_exactly_their_type(self, detector, value):
        with pytest.raises(TypeError, match=r"^Argument '\w+' has incorrect type"):
            detector(value)

    @pytest.mark.parametrize(
        "module, parser, detector",
        [("yaml", "safe_load", "_is_yaml"), ("orjson", "loads", "_is_json")],
    )
    def test_parsers_let_interruptions_through(self, monkeypatch, module, parser, detector):
        def interrupted(text):
            raise KeyboardInterrupt

        def failing(text):
            raise LookupError("no")

        text = "{\n  a: 1\n}"
        monkeypatch.setattr(show, module, type("Parser", (), {parser: staticmethod(failing)}))
        assert getattr(show, detector)(text) is False
        monkeypatch.setattr(show, module, type("Parser", (), {parser: staticmethod(interrupted)}))
        with pytest.raises(KeyboardInterrupt):
            getattr(show, detector)(text)
