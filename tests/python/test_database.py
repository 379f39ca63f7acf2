import gc
import inspect
import os

import pytest

import zolk

DB = zolk.database
Config = zolk.ZOLKDatabaseConfig
DB_VARS = ("ZOLK_DB_HOST", "ZOLK_DB_PORT", "ZOLK_DB_NAME", "ZOLK_DB_USER", "ZOLK_DB_PASSWORD")


@pytest.fixture(autouse=True)
def clean_db_env(monkeypatch):
    for name in DB_VARS:
        monkeypatch.delenv(name, raising=False)


def ssl_mode(name):
    # No module lists SslMode, so tests find the class the way the constructor's callers would
    # have to: as a live object.
    cls = next(o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "SslMode")
    return getattr(cls, name)


def values(c):
    return (int(c.get_database_type()), c.get_host(), c.get_port(), c.get_database(), c.get_username(),
            c.get_password(), c.get_max_connections(), c.get_min_idle_connections())


# ---- factories ----

def test_factories_without_variables_give_the_defaults():
    assert values(Config.create_postgres()) == (0, "localhost", 5432, "zolk", "zolk", "", 10, 2)
    assert values(Config.create_mysql()) == (1, "localhost", 3306, "zolk", "zolk", "", 10, 2)
    assert values(Config.create_sqlite()) == (2, "", 0, ":memory:", "", "", 10, 1)


def test_factories_take_every_variable(monkeypatch):
    env = {"ZOLK_DB_HOST": "db.internal", "ZOLK_DB_PORT": "6000", "ZOLK_DB_NAME": "app",
           "ZOLK_DB_USER": "svc", "ZOLK_DB_PASSWORD": "s3cret"}
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert values(Config.create_postgres()) == (0, "db.internal", 6000, "app", "svc", "s3cret", 10, 2)
    assert values(Config.create_mysql()) == (1, "db.internal", 6000, "app", "svc", "s3cret", 10, 2)
    # The SQLite setting reads none of them.
    assert values(Config.create_sqlite()) == (2, "", 0, ":memory:", "", "", 10, 1)


@pytest.mark.parametrize("text, port", [
    ("81", 81), ("+81", 81), ("081", 81), ("0080", 80), ("0", 0), ("65535", 65535),
    ("65536", None), ("99999999999999999999999", None), ("-1", None), ("-0", None),
    (" 81", None), ("81 ", None), ("8 1", None), ("eighty", None), ("0x50", None), ("", None), ("+", None),
    ("++81", None), ("\u0661", None),  # an Arabic-Indic digit is not an ASCII digit
])
def test_port_variable_parses_or_falls_back_to_the_engine_port(monkeypatch, text, port):
    monkeypatch.setenv("ZOLK_DB_PORT", text)
    assert Config.create_postgres().get_port() == (5432 if port is None else port)
    assert Config.create_mysql().get_port() == (3306 if port is None else port)


def test_empty_variables_are_taken_as_they_are(monkeypatch):
    monkeypatch.setenv("ZOLK_DB_HOST", "")
    monkeypatch.setenv("ZOLK_DB_NAME", "")
    c = Config.create_postgres()
    assert (c.get_host(), c.get_database()) == ("", "")


def test_variables_that_are_not_utf8_count_as_absent(monkeypatch):
    monkeypatch.setitem(os.environb, b"ZOLK_DB_HOST", b"h\xffst")
    monkeypatch.setitem(os.environb, b"ZOLK_DB_PORT", b"\xff81")
    monkeypatch.setitem(os.environb, b"ZOLK_DB_USER", "J\u00fcrgen".encode())
    c = Config.create_mysql()
    assert (c.get_host(), c.get_port(), c.get_username()) == ("localhost", 3306, "J\u00fcrgen")


def test_factories_read_the_environment_on_every_call(monkeypatch):
    monkeypatch.setenv("ZOLK_DB_NAME", "first")
    assert Config.create_postgres().get_database() == "first"
    monkeypatch.setenv("ZOLK_DB_NAME", "second")
    assert Config.create_postgres().get_database() == "second"


# ---- the settings record ----

def make_config(**overrides):
    args = dict(database_type=zolk.DatabaseType.MongoDB, host="h", port=27017, database="d", username="u",
                password="p", max_connections=3, min_idle_connections=9, connection_timeout_secs=0,
                idle_timeout_secs=2**64 - 1, max_lifetime_secs=1, ssl_mode=ssl_mode("Require"),
                statement_cache_size=2**32 - 1)
    args.update(overrides)
    return Config(**args)


def test_constructor_stores_values_as_given():
    assert values(make_config()) == (3, "h", 27017, "d", "u", "p", 3, 9)
    positional = Config(zolk.DatabaseType.Redis, "", 0, "", "", "", 0, 0, 0, 0, 0, ssl_mode("Disable"), 0)
    assert values(positional) == (4, "", 0, "", "", "", 0, 0)


@pytest.mark.parametrize("field, value, error", [
    ("port", 2**16, OverflowError), ("port", -1, OverflowError), ("max_connections", 2**32, OverflowError),
    ("idle_timeout_secs", 2**64, OverflowError), ("statement_cache_size", -1, OverflowError),
    ("port", "5432", TypeError), ("max_connections", 1.0, TypeError), ("host", b"h", TypeError),
    ("database_type", 0, TypeError), ("ssl_mode", 1, TypeError), ("ssl_mode", zolk.DatabaseType.Postgres, TypeError),
])
def test_constructor_refuses_wrong_types_and_out_of_range_integers(field, value, error):
    with pytest.raises(error) as info:
        make_config(**{field: value})
    if error is TypeError:
        assert str(info.value).startswith(f"argument '{field}': ")


def test_setters_replace_one_field_and_refuse_without_change():
    c = Config.create_postgres()
    c.set_host(host="db")
    c.set_port(1)
    c.set_database("x")
    c.set_username("me")
    c.set_password("pw")
    c.set_max_connections(0)
    c.set_min_idle_connections(min_idle_connections=50)
    assert values(c) == (0, "db", 1, "x", "me", "pw", 0, 50)
    with pytest.raises(OverflowError):
        c.set_port(2**16)
    with pytest.raises(TypeError, match="^argument 'host': "):
        c.set_host(None)
    assert (c.get_port(), c.get_host()) == (1, "db")


def test_set_database_type_stores_the_member():
    c = Config.create_postgres()
    assert c.set_database_type(zolk.DatabaseType.SQLite) is None
    assert int(c.get_database_type()) == 2
    c.set_database_type(_database_type=zolk.DatabaseType.MySQL)
    assert int(c.get_database_type()) == 1
    with pytest.raises(TypeError, match="^argument '_database_type': "):
        c.set_database_type(1)


def test_password_stays_out_of_texts():
    c = make_config(password="hunter2-secret")
    pool = zolk.ZOLKDatabasePool(c)
    texts = [repr(c), str(c), repr(pool), str(pool), pool.status()]
    with pytest.raises(TypeError) as info:
        c.set_port("hunter2-secret")
    texts.append(str(info.value))
    assert not any("hunter2" in t for t in texts)


def test_database_type_members():
    T = zolk.DatabaseType
    names = ["Postgres", "MySQL", "SQLite", "MongoDB", "Redis"]
    for i, name in enumerate(names):
        member = getattr(T, name)
        assert (int(member), repr(member), str(member)) == (i, f"DatabaseType.{name}", f"DatabaseType.{name}")
        assert getattr(T, name) is member
    returned = Config.create_postgres().get_database_type()
    assert returned is not T.Postgres and returned != T.Postgres and int(returned) == int(T.Postgres)
    assert repr(ssl_mode("Prefer")) == "SslMode.Prefer" and int(ssl_mode("Require")) == 2
    with pytest.raises(TypeError):
        T()


def test_signatures_and_documentation():
    assert Config.__doc__ == "Configuration for database connections in ZOLK."
    assert str(inspect.signature(Config)) == (
        "(database_type, host, port, database, username, password, max_connections, min_idle_connections, "
        "connection_timeout_secs, idle_timeout_secs, max_lifetime_secs, ssl_mode, statement_cache_size)")
    assert Config.create_postgres.__text_signature__ == "()"
    assert Config.set_host.__text_signature__ == "($self, host)"
    assert zolk.ZOLKDatabasePool.__text_signature__ == "(config)"
    assert zolk.DatabaseType.__doc__ == "Enumeration of supported database engine types."
    methods = [k for k in vars(Config) if not k.startswith("_")]
    assert methods == [
        "create_postgres", "create_mysql", "create_sqlite", "get_database_type", "set_database_type", "get_host",
        "set_host", "get_port", "set_port", "get_database", "set_database", "get_username", "set_username",
        "get_password", "set_password", "get_max_connections", "set_max_connections",
        "get_min_idle_connections", "set_min_idle_connections"]


# ---- the pool record ----

def test_pool_keeps_its_own_copy_and_reports_zero_counters():
    c = Config.create_postgres()
    pool = zolk.ZOLKDatabasePool(config=c)
    c.set_host("changed")
    first = pool.get_config()
    first.set_host("changed too")
    assert pool.get_config().get_host() == "localhost"
    assert pool.get_config() is not pool.get_config()
    assert pool.status() == "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: 0"
    empty = Config.create_sqlite()
    empty.set_max_connections(0)
    assert zolk.ZOLKDatabasePool(empty).get_config().get_max_connections() == 0


def test_pool_takes_only_settings():
    with pytest.raises(TypeError, match="^argument 'config': "):
        zolk.ZOLKDatabasePool("postgres://u:p@h/db")
    with pytest.raises(TypeError):
        zolk.ZOLKDatabasePool()


# ---- rows and results ----

def test_empty_row_and_result():
    row = zolk.ZOLKDBRow()
    assert (row.get_length(), row.is_empty_row(), row.to_dict(), row.get_column_names()) == (0, True, {}, [])
    assert (row.check_has_column("id"), row.get_string_value(""), row.get_string_value(name="x")) == (False, None, None)
    with pytest.raises(TypeError, match="^argument 'name': "):
        row.check_has_column(1)
    with pytest.raises(TypeError):
        zolk.ZOLKDBRow(1)

    res = zolk.ZOLKDBResult()
    assert (res.get_length(), res.get_row_count(), res.is_empty_result(), res.get_affected_rows(),
            res.get_last_insert_id(), res.to_rows()) == (0, 0, True, 0, None, [])
    assert zolk.ZOLKDBRow.__text_signature__ == "()" and zolk.ZOLKDBResult.__text_signature__ == "()"


# ---- registration and the query vocabulary ----

QUERY_NAMES = ["ColumnDefinition", "IndexDefinition", "ForeignKeyDefinition", "TableDefinition",
               "ComparisonOperator", "LogicalOperator", "Criteria", "JoinClause", "SortOrder", "Pagination",
               "QueryBuilder", "JoinType"]


def test_where_the_classes_stand():
    assert DB.__all__ == ["ZOLKDatabaseConfig", "ZOLKDBRow", "ZOLKDBResult"] + QUERY_NAMES
    for name in QUERY_NAMES:
        assert not hasattr(zolk, name)
    for name in ("ZOLKDatabaseConfig", "ZOLKDatabasePool", "DatabaseType", "ZOLKDBRow", "ZOLKDBResult"):
        assert name in zolk.__all__
    assert not hasattr(DB, "ZOLKDatabasePool") and not hasattr(DB, "DatabaseType")
    assert not hasattr(zolk, "SslMode") and not hasattr(DB, "SslMode")
    assert DB.ZOLKDatabaseConfig is Config


@pytest.mark.parametrize("cls, members", [
    ("LogicalOperator", ["And", "Or", "Not"]),
    ("ComparisonOperator", ["Equal", "NotEqual", "GreaterThan", "GreaterThanOrEqual", "LessThan", "LessThanOrEqual",
                            "Like", "ILike", "In", "NotIn", "IsNull", "IsNotNull", "Between"]),
    ("JoinType", ["Inner", "Left", "Right", "Full"]),
])
def test_query_enumerations(cls, members):
    E = getattr(DB, cls)
    for i, name in enumerate(members):
        m = getattr(E, name)
        assert (int(m), repr(m), str(m)) == (i, f"{cls}.{name}", f"{cls}.{name}")
        assert getattr(E, name) is m
    assert E.__doc__ is None
    with pytest.raises(TypeError):
        E()


@pytest.mark.parametrize("name", ["Criteria", "SortOrder", "JoinClause", "Pagination", "QueryBuilder",
                                  "TableDefinition", "ColumnDefinition", "IndexDefinition", "ForeignKeyDefinition"])
def test_query_records_are_names_only(name):
    cls = getattr(DB, name)
    with pytest.raises(TypeError):
        cls()
    assert cls.__doc__ is None
    assert [k for k in vars(cls) if not k.startswith("__")] == []
