"""Argument binding and the standard conversions, seen through the classes of the route model."""
import pytest

import velmora._velmora_native as vn
from conftest import raises_exactly

P, L = vn.Plane, vn.Layer


@pytest.mark.parametrize("call, text", [
    (lambda: vn.parse_sql_statement("a", "b"), "parse_sql_statement() takes 1 positional arguments but 2 were given"),
    (lambda: vn.SchemaRef("a", 1, 2), "SchemaRef.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: vn.PayloadRef("p", 0, "c", b"", 5),
     "PayloadRef.__new__() takes from 1 to 4 positional arguments but 5 were given"),
    (lambda: vn.PayloadRef(), "PayloadRef.__new__() missing 1 required positional argument: 'payload_id'"),
    (lambda: vn.parse_sql_statement(), "parse_sql_statement() missing 1 required positional argument: 'sql'"),
    (lambda: vn.NamespaceRef(P.Read, L.Raw), "NamespaceRef.__new__() missing 1 required positional argument: 'owner'"),
    (lambda: vn.SchemaRef(), "SchemaRef.__new__() missing 2 required positional arguments: 'schema_id' and 'version'"),
    (lambda: vn.NamespaceRef(),
     "NamespaceRef.__new__() missing 3 required positional arguments: 'plane', 'layer', and 'owner'"),
    (lambda: vn.NamespaceRef(P.Read, L.Raw, "o", plane=P.Read),
     "NamespaceRef.__new__() got multiple values for argument 'plane'"),
    (lambda: vn.NamespaceRef(P.Read, L.Raw, Owner="o"),
     "NamespaceRef.__new__() got an unexpected keyword argument 'Owner'"),
    (lambda: vn.parse_sql_statement(sql="x", extra=1),
     "parse_sql_statement() got an unexpected keyword argument 'extra'"),
    (lambda: vn.parse_sql_statement("x", sql="y"), "parse_sql_statement() got multiple values for argument 'sql'"),
    # keyword-only parameters cannot be given by position
    (lambda: vn.InMemoryPubSub().subscribe("t", "name"),
     "InMemoryPubSub.subscribe() takes 1 positional arguments but 2 were given"),
    (lambda: vn.InMemoryPubSub(5), "InMemoryPubSub.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: vn.Graph(1), "Graph.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: vn.Graph(x=1), "Graph.__new__() got an unexpected keyword argument 'x'"),
    (lambda: vn.InMemoryPubSub().subscribe("t", Name="n"),
     "InMemoryPubSub.subscribe() got an unexpected keyword argument 'Name'"),
])
def test_binding_errors(call, text):
    with raises_exactly(TypeError, text):
        call()


def test_missing_names_only_those_still_empty_from_the_positional_count_on():
    ns = vn.NamespaceRef(P.Read, L.Raw, "o")
    with pytest.raises(TypeError) as info:
        vn.RouteRef(ns, stream="s")
    assert str(info.value) == ("RouteRef.__new__() missing 3 required positional arguments: "
                               "'family', 'variant', and 'schema'")


def test_keywords_bind_in_any_order():
    s = vn.SchemaRef(version=7, schema_id="x")
    assert (s.schema_id, s.version) == ("x", 7)


def test_unexpected_keyword_that_cannot_be_encoded_is_still_named():
    with pytest.raises(TypeError) as info:
        vn.SchemaRef("x", 1, **{"\udc80": 1})
    assert info.value.args[0] == "SchemaRef.__new__() got an unexpected keyword argument '\udc80'"


@pytest.mark.parametrize("call, text", [
    (lambda: vn.NamespaceRef("read", L.Raw, "o"), "argument 'plane': 'str' object is not an instance of 'Plane'"),
    (lambda: vn.NamespaceRef(None, L.Raw, "o"), "argument 'plane': 'None' is not an instance of 'Plane'"),
    (lambda: vn.NamespaceRef(P.Read, P.Read, "o"), "argument 'layer': 'Plane' object is not an instance of 'Layer'"),
    (lambda: vn.NamespaceRef(P.Read, L.Raw, 5), "argument 'owner': 'int' object is not an instance of 'str'"),
    # the first argument that fails wins, whatever the later ones hold
    (lambda: vn.NamespaceRef(0, 1, 2), "argument 'plane': 'int' object is not an instance of 'Plane'"),
    (lambda: vn.SchemaRef(5, "bad"), "argument 'schema_id': 'int' object is not an instance of 'str'"),
])
def test_conversion_type_errors_carry_the_argument_prefix(call, text):
    with raises_exactly(TypeError, text):
        call()


@pytest.mark.parametrize("call", [
    lambda: vn.NtpTimeProvider("127.0.0.1", port=70000),
    lambda: vn.NtpTimeProvider("127.0.0.1", port=-1),
    lambda: vn.PubSubMessage("t", b"x", -1),
])
def test_overflow_errors_pass_without_the_argument_prefix(call):
    with pytest.raises(OverflowError) as info:
        call()
    assert not str(info.value).startswith("argument")


def test_str_subclass_is_accepted_as_text():
    class Name(str):
        pass

    assert vn.NamespaceRef(P.Read, L.Raw, Name("own")).owner == "own"


def test_encoding_error_passes_without_prefix():
    with pytest.raises(UnicodeEncodeError):
        vn.NamespaceRef(P.Read, L.Raw, "\udc80")


class Raises:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


def test_value_replacing_conversions_let_interrupts_through():
    with pytest.raises(ValueError, match="schema version must be a positive integer"):
        vn.SchemaRef("x", Raises(RuntimeError("boom")))
    with pytest.raises(KeyboardInterrupt):
        vn.SchemaRef("x", Raises(KeyboardInterrupt()))
    with pytest.raises(SystemExit):
        vn.SchemaRef("x", Raises(SystemExit(3)))


class _UnnamedMeta(type):
    """A metaclass whose classes fail to tell their name with the given exception."""

    exc = None

    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise _UnnamedMeta.exc
        return super().__getattribute__(name)


class _Unnamed(metaclass=_UnnamedMeta):
    pass


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(2)])
def test_interrupt_while_the_type_name_is_read_for_a_type_error_passes_unchanged(exc):
    _UnnamedMeta.exc = exc
    for call in (lambda: vn.Graph().emit(_Unnamed(), b""), lambda: vn.CalibratedClock([_Unnamed()]),
                 lambda: vn.NamespaceRef(_Unnamed(), vn.Layer.Raw, "x"), lambda: vn.SchemaRef(_Unnamed(), 1)):
        with pytest.raises(type(exc)) as info:
            call()
        assert info.value is exc


def test_an_unreadable_type_name_still_gives_the_type_error():
    _UnnamedMeta.exc = ValueError("no name")
    with pytest.raises(TypeError, match="^argument 'plane': '<failed to extract type name>' object is not an "
                                        "instance of 'Plane'$"):
        vn.NamespaceRef(_Unnamed(), vn.Layer.Raw, "x")


def test_keyword_values_survive_a_conversion_that_empties_the_callers_dict():
    # `Cls(**d)` may hand the constructor the caller's own dict; a conversion running Python code must not
    # leave the binding holding freed values. The codec id is long enough to live outside the small-object
    # allocator, so a sanitizer build sees any use after free.
    kwargs = {}

    class Clearing:
        def __index__(self):
            kwargs.clear()
            return 3

    codec = "c" * 2000
    kwargs.update(payload_id="p", logical_length_bytes=Clearing(), codec_id=codec[:-1] + "d")
    ref = vn.PayloadRef(**kwargs)
    assert (ref.logical_length_bytes, ref.codec_id) == (3, "c" * 1999 + "d")


class InterruptingLen(list):
    def __len__(self):
        raise KeyboardInterrupt


class FailingLen(list):
    def __len__(self):
        raise ValueError("no length")


def test_a_sequence_length_is_only_a_hint_but_interrupts_pass():
    ref = vn.PayloadRef("p", inline_bytes=FailingLen([1, 2]))
    assert ref.inline_bytes == b"\x01\x02"
    with pytest.raises(KeyboardInterrupt):
        vn.PayloadRef("p", inline_bytes=InterruptingLen([1]))
