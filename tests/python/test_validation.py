"""Validation as Python sees it: severities and results, the builder and runner, the
ready-made validators and the schema validator, with their exact texts."""
import inspect
import time

import pytest

import zolk
from zolk import (ZOLKSchemaValidator, ZOLKValidationModule as M, ZOLKValidationResult,
                  ZOLKValidationRunner, ZOLKValidationSeverity, ZOLKValidatorBuilder)


def failed(*findings):
    return f"Validation failed with {len(findings)} error(s): " + ", ".join(findings)


PASSED = "Validation passed"


def test_classes_stand_at_top_level_and_in_the_submodule():
    names = ["ZOLKValidationError", "ZOLKValidationResult", "ZOLKValidationSeverity", "ZOLKValidatorBuilder",
             "ZOLKValidationRunner", "ZOLKSanitizer", "ZOLKSanitizationConfig", "ZOLKSchemaValidator",
             "ZOLKValidationModule"]
    for name in names:
        assert getattr(zolk, name) is getattr(zolk.validation, name)


@pytest.mark.parametrize("cls", ["ZOLKValidationError", "ZOLKValidationSeverity", "ZOLKValidationModule",
                                 "ZOLKSanitizer", "ZOLKSanitizationConfig"])
def test_classes_without_constructor_cannot_be_called(cls):
    with pytest.raises(TypeError):
        getattr(zolk, cls)()


def test_severity_members():
    assert [int(getattr(ZOLKValidationSeverity, m)) for m in ("Error", "Warning", "Info")] == [0, 1, 2]
    assert repr(ZOLKValidationSeverity.Info) == str(ZOLKValidationSeverity.Info) == "ZOLKValidationSeverity.Info"


def test_result_text_forms():
    assert str(ZOLKValidationResult(True)) == PASSED
    assert str(ZOLKValidationResult(is_valid=False)) == "Validation failed with 0 error(s): "
    assert str(ZOLKValidationResult.success()) == PASSED
    assert str(ZOLKValidationResult.failure([])) == PASSED
    assert str(ZOLKValidationResult.failure(())) == PASSED


@pytest.mark.parametrize("call", [lambda: ZOLKValidationResult.failure("abc"),
                                  lambda: ZOLKValidationResult.failure([1]),
                                  lambda: ZOLKValidationResult(1),
                                  lambda: ZOLKValidationResult(None)])
def test_result_arguments_are_checked(call):
    with pytest.raises(TypeError):
        call()


def test_text_signatures():
    assert inspect.signature(ZOLKValidationResult).parameters.keys() == {"is_valid"}
    assert str(inspect.signature(ZOLKValidatorBuilder.add_range)) == "(self, /, min, max)"
    assert str(inspect.signature(ZOLKValidationRunner.validate_optional)) == "(self, /, value)"
    assert str(inspect.signature(M.validate_length)) == "(field_name, value, min, max)"
    assert str(inspect.signature(ZOLKSchemaValidator.validate_json)) == "(self, /, data)"
    assert "javascript:" in M.validate_url.__doc__


def test_runner_from_python_has_no_rules():
    runner = ZOLKValidationRunner("age")
    assert str(runner.validate("")) == PASSED
    assert str(runner.validate(value="anything")) == PASSED
    assert str(runner.validate_optional("x")) == PASSED
    assert str(runner.validate_optional(None)) == failed("age: Value is required")
    with pytest.raises(TypeError):
        runner.validate(None)


def test_builder_methods_return_none_and_check_their_arguments():
    b = ZOLKValidatorBuilder("f")
    calls = [b.set_nullable(True), b.set_optional(False), b.add_not_empty(), b.add_email(), b.add_url(),
             b.add_ip(), b.add_uuid(), b.add_base64(), b.add_min_length(1), b.add_max_length(max=2),
             b.add_min_value(-5), b.add_max_value(5), b.add_range(5, 1), b.add_alphanumeric(), b.add_numeric(),
             b.add_contains("x")]
    assert calls == [None] * 16
    for bad in (lambda: b.add_min_length(-1), lambda: b.add_max_length(-1),
                lambda: b.add_range(0, 2 ** 63), lambda: b.add_min_value(-2 ** 63 - 1)):
        with pytest.raises(OverflowError):
            bad()
    with pytest.raises(TypeError):
        b.set_nullable(1)
    with pytest.raises(TypeError):
        b.add_contains(None)


READY_MADE = [
    (lambda: M.validate_username(""), failed("username: Value cannot be empty",
                                             "username: Value must be at least 3 characters",
                                             "username: Value must contain only alphanumeric characters")),
    (lambda: M.validate_username("a" * 33), failed("username: Value must be at most 32 characters")),
    (lambda: M.validate_username("ab_c"), failed("username: Value must contain only alphanumeric characters")),
    (lambda: M.validate_username("alice42"), PASSED),
    (lambda: M.validate_email("a" * 250 + "@example.com"), failed("email: Value must be at most 255 characters")),
    (lambda: M.validate_email("not-an-address"), failed("email: Invalid email format")),
    (lambda: M.validate_email("b" * 255 + "@x"), failed("email: Invalid email format",
                                                        "email: Value must be at most 255 characters")),
    (lambda: M.validate_email("first.last+tag@mail.example.org"), PASSED),
    (lambda: M.validate_email("a@b.c"), failed("email: Invalid email format")),
    (lambda: M.validate_email("a@b.c0m"), failed("email: Invalid email format")),
    (lambda: M.validate_email("\u00e9@b.com"), failed("email: Invalid email format")),
    (lambda: M.validate_password("1234567"), failed("password: Value must be at least 8 characters")),
    (lambda: M.validate_password(" " * 8), failed("password: Value cannot be empty")),
    (lambda: M.validate_password("\u00e9" * 8), PASSED),
    (lambda: M.validate_length("code", "abcd", 5, 3), failed("code: Value must be at least 5 characters",
                                                            "code: Value must be at most 3 characters")),
    (lambda: M.validate_length("word", "h\u00e9llo", 5, 5), PASSED),
    (lambda: M.validate_not_empty("name", "\t\n"), failed("name: Value cannot be empty")),
    (lambda: M.validate_not_empty("name", "\u00a0\u3000"), failed("name: Value cannot be empty")),
    (lambda: M.validate_not_empty(field_name="name", value="x"), PASSED),
    (lambda: M.validate_ip("300.1.1.1"), failed("ip: IP address octet out of range")),
    (lambda: M.validate_ip("1.1.1.999"), failed("ip: IP address octet out of range")),
    (lambda: M.validate_ip("0.010.255.255"), PASSED),
    (lambda: M.validate_ip("1.2.3"), failed("ip: Invalid IP address format")),
    (lambda: M.validate_ip("1.2.3.4.5"), failed("ip: Invalid IP address format")),
    (lambda: M.validate_ip("1.2.3.1000"), failed("ip: Invalid IP address format")),
    (lambda: M.validate_ip("1.2.3.4\n"), failed("ip: Invalid IP address format")),
    # Arabic-Indic digits get past the pattern but are not an address.
    (lambda: M.validate_ip("1.1.1.\u0661"), failed("ip: Invalid IP address format")),
    (lambda: M.validate_url("https://example.com/a?b#c"), PASSED),
    (lambda: M.validate_url(""), failed("url: Invalid URL format")),
    (lambda: M.validate_url("http://"), failed("url: Invalid URL format")),
]


@pytest.mark.parametrize("call,expected", READY_MADE)
def test_ready_made_validators(call, expected):
    assert str(call()) == expected


def test_ready_made_arguments():
    with pytest.raises(TypeError):
        M.validate_email(None)
    with pytest.raises(OverflowError):
        M.validate_length("f", "x", -1, 3)


def schema_text(schema, data):
    return str(ZOLKSchemaValidator(schema).validate_json(data))


SCHEMA_CASES = [
    # schemas without keywords
    ("not json", "anything", PASSED),
    ("[1, 2]", "1", PASSED),
    ("  {}  ", "1", PASSED),
    ('{"type": "string"} x', "1", PASSED),  # trailing text: not one document, so no schema
    # type
    ('{"type": "string"}', "bare", failed("root: Expected string, got null")),
    ('{"type": "string"}', '"word"', PASSED),
    ('{"type": "integer"}', "5", PASSED),
    ('{"type": "integer"}', "-9223372036854775808", PASSED),
    ('{"type": "integer"}', "1.0", failed("root: Expected integer, got 1.0")),
    ('{"type": "integer"}', "9223372036854775808", failed("root: Expected integer, got 9223372036854775808")),
    ('{"type": "integer"}', '"5"', failed('root: Expected integer, got "5"')),
    ('{"type": "number"}', "18446744073709551616", PASSED),
    ('{"type": "boolean"}', "18446744073709551616", failed("root: Expected boolean, got 1.8446744073709552e19")),
    ('{"type": "boolean"}', "[1e20, 1.5e-7, 0.00001, 1e-6, 123.456, -0.0, 1e16, 1e15]",
     failed("root: Expected boolean, got [1e20,1.5e-7,0.00001,1e-6,123.456,-0.0,1e16,1000000000000000.0]")),
    ('{"type": "array"}', '{"b": [1, {"d": "x\\n\\u0001\\"\u00e9"}], "a": true, "a": false}',
     failed('root: Expected array, got {"a":false,"b":[1,{"d":"x\\n\\u0001\\"\u00e9"}]}')),
    ('{"type": "object"}', "[]", failed("root: Expected object, got []")),
    ('{"type": "null"}', "1", PASSED),
    ('{"type": 5}', "1", PASSED),
    # required
    ('{"required": ["a", "b"]}', '{"a": 1}', failed("b: Field is required")),
    ('{"required": ["a", "b"]}', "[1]", PASSED),
    ('{"required": ["x", 1, "x"]}', "{}", failed("x: Field is required", "x: Field is required")),
    ('{"type": "object", "required": ["x"]}', '"s"', failed('root: Expected object, got "s"')),
    # lengths count code points
    ('{"minLength": 3}', '"ab"', failed("root: String must be at least 3 characters")),
    ('{"minLength": 3}', "5", PASSED),
    ('{"minLength": 3.0}', '"ab"', PASSED),
    ('{"minLength": -1}', '"ab"', PASSED),
    ('{"maxLength": 4}', '"h\u00e9llo"', failed("root: String must be at most 4 characters")),
    ('{"maxLength": 5}', '"h\u00e9llo"', PASSED),
    # pattern: unanchored finds, anchors hold, our \\d is Unicode, refused patterns are skipped
    ('{"pattern": "b"}', '"abc"', PASSED),
    ('{"pattern": "^b"}', '"abc"', failed("root: String does not match required pattern")),
    ('{"pattern": "^\\\\d+$"}', '"\u0661\u0662"', PASSED),
    ('{"pattern": "^a$"}', '"a\\n"', failed("root: String does not match required pattern")),
    ('{"pattern": "("}', '"abc"', PASSED),
    ('{"pattern": "(?=a)"}', '"b"', PASSED),
    ('{"pattern": "(a)\\\\1"}', '"b"', PASSED),
    ('{"pattern": "a"}', "5", PASSED),
    # enum
    ('{"enum": []}', "1", failed("root: Value must be one of the allowed values")),
    ('{"enum": [1]}', "1.0", failed("root: Value must be one of the allowed values")),
    ('{"enum": [1, "x"]}', "1", PASSED),
    ('{"enum": [{"a": 1, "b": [true]}]}', '{"b": [true], "a": 1}', PASSED),
    ('{"enum": [[1, 2]]}', "[2, 1]", failed("root: Value must be one of the allowed values")),
    ('{"enum": [null]}', "not json", PASSED),
    # every keyword in its order
    ('{"type": "integer", "minLength": 9, "maxLength": 1, "pattern": "z", "enum": []}', '"abc"',
     failed('root: Expected integer, got "abc"', "root: String must be at least 9 characters",
            "root: String must be at most 1 characters", "root: String does not match required pattern",
            "root: Value must be one of the allowed values")),
]


@pytest.mark.parametrize("schema,data,expected", SCHEMA_CASES)
def test_schema_validator(schema, data, expected):
    assert schema_text(schema, data) == expected


def test_schema_nesting_limit():
    # 128 levels are JSON; deeper is read as text that is not JSON, whatever its length.
    deep = "[" * 128 + "1" + "]" * 128
    assert schema_text('{"type": "string"}', deep) == failed(f"root: Expected string, got {deep}")
    for levels in (129, 100_000):
        assert schema_text('{"type": "string"}', "[" * levels + "]" * levels) == \
            failed("root: Expected string, got null")
    assert schema_text("[" * 129 + "]" * 129, "1") == PASSED


def test_schema_pattern_runs_in_linear_time():
    validator = ZOLKSchemaValidator('{"pattern": "^(a+)+$"}')
    start = time.perf_counter()
    result = validator.validate_json('"' + "a" * 50_000 + '!"')
    assert time.perf_counter() - start < 1.0
    assert str(result) == failed("root: String does not match required pattern")


def test_a_schema_pattern_past_the_compile_budget_is_refused_quickly():
    # 66 KB of \w, each a large Unicode class: parsing them all would hold the caller for seconds.
    start = time.perf_counter()
    validator = ZOLKSchemaValidator('{"type": "string", "pattern": "' + "\\\\w" * 33_000 + '"}')
    assert time.perf_counter() - start < 1.5
    assert str(validator.validate_json('"!"')) == PASSED  # ignored, as a pattern that does not compile


def test_schema_arguments_are_checked():
    with pytest.raises(TypeError):
        ZOLKSchemaValidator(b"{}")
    with pytest.raises(TypeError):
        ZOLKSchemaValidator("{}").validate_json(None)
