"""The module-RPC value classes."""
import inspect

import pytest

import zolk


@pytest.mark.parametrize("params", [b"", b"\x00\xff", bytearray(b"abc"), [], [0, 1, 255], (7,), range(3)])
def test_method_call_accepts_byte_lists(params):
    call = zolk.ZOLKMethodCall("", params)
    assert type(call).__name__ == "ZOLKMethodCall"
    zolk.ZOLKMethodCall(method_name="m", params=params)


@pytest.mark.parametrize("args, error, message", [
    (("m", [256]), OverflowError, "out of range integral type conversion attempted"),
    (("m", [-1]), OverflowError, "out of range integral type conversion attempted"),
    (("m", [2**70]), OverflowError, "out of range integral type conversion attempted"),
    (("m", "abc"), TypeError, "argument 'params': 'str' object cannot be converted to 'list'"),
    (("m", 5), TypeError, "argument 'params': 'int' object cannot be converted to 'Sequence'"),
    (("m", [1.5]), TypeError, "argument 'params': 'float' object cannot be converted to 'int'"),
    ((b"m", []), TypeError, "argument 'method_name': 'bytes' object cannot be converted to 'str'"),
])
def test_method_call_errors(args, error, message):
    with pytest.raises(error) as e:
        zolk.ZOLKMethodCall(*args)
    assert str(e.value) == message


def test_endpoint():
    for name in ("billing", ""):
        endpoint = zolk.ZOLKModuleEndpoint(name)
        assert endpoint.get_module_name() == name
        assert endpoint.list_methods() == [] and endpoint.list_methods() == []
    with pytest.raises(TypeError, match="argument 'module_name'"):
        zolk.ZOLKModuleEndpoint(None)


def test_signatures_and_surface():
    assert str(inspect.signature(zolk.ZOLKMethodCall)) == "(method_name, params)"
    assert str(inspect.signature(zolk.ZOLKMethodResponse)) == "()"
    assert str(inspect.signature(zolk.ZOLKModuleEndpoint)) == "(module_name)"
    assert zolk.ZOLKModuleEndpoint.list_methods.__text_signature__ == "($self)"
    zolk.ZOLKMethodResponse()
    for cls in (zolk.ZOLKModuleRPC, zolk.ZOLKModuleClient):
        with pytest.raises(TypeError):
            cls()
    for cls in (zolk.ZOLKModuleRPC, zolk.ZOLKModuleClient, zolk.ZOLKModuleEndpoint, zolk.ZOLKMethodCall,
                zolk.ZOLKMethodResponse):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert zolk.__all__[116:121] == ["ZOLKModuleRPC", "ZOLKModuleClient", "ZOLKModuleEndpoint", "ZOLKMethodCall",
                                     "ZOLKMethodResponse"]
