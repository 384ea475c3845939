"""vorda.backports.loglantern: ColoredFormatter, DuplicateWarningFilter and get_logger."""
import inspect
import io
import logging
import re
import sys
import threading
import time

import pytest

from vorda.backports import loglantern as ll

ESC = "\x1b"
RESET = ESC + "[0m"
# The colour that opens a line of each level bucket; bucket 0 has none.
COLOUR = {0: "", 1: ESC + "[34;1m", 2: ESC + "[32;1m", 3: ESC + "[33;1m", 4: ESC + "[31;1m",
          5: ESC + "[31;1;3;4m"}
DEFAULT_FORMAT = "[{asctime} {name} - {threadName} - {module}:{lineno} - {levelname}] {message}"
DEFAULT_DATE_FORMAT = "%Y-%m-%d %H:%M:%S"


def coloured(bucket, text):
    return COLOUR[bucket] + text + RESET if bucket else text


def make_record(levelno=logging.INFO, msg="message", args=(), name="test.loglantern", exc_info=None):
    record = logging.LogRecord(name, logging.INFO, __file__, 42, msg, args, exc_info)
    record.levelno = levelno  # any value, as a record built by hand may carry
    return record


class StrSub(str):
    pass


@pytest.fixture(autouse=True)
def keep_converter(monkeypatch):
    """get_logger switches the standard formatter class to UTC; each test gets the old one back."""
    monkeypatch.setattr(logging.Formatter, "converter", logging.Formatter.converter)


_names = iter(range(10**9))


@pytest.fixture
def name():
    """A logger name no earlier call has cached; its handlers are removed afterwards."""
    n = f"vorda.test.loglantern.{next(_names)}"
    yield n
    logger = logging.getLogger(n)
    for h in list(logger.handlers):
        logger.removeHandler(h)


# ---------------------------------------------------------------------------------------------
# Module layout

def test_module_attributes_and_private_state():
    public = [k for k in vars(ll) if not k.startswith("__")]
    assert public == ["logging", "sys", "time", "LOG_LEVEL", "ColoredFormatter",
                      "DuplicateWarningFilter", "get_logger"]
    assert (ll.logging, ll.sys, ll.time) == (logging, sys, time)
    assert ll.LOG_LEVEL == 20 and ll.__doc__ is None


@pytest.mark.parametrize("cls, base, methods", [
    (ll.ColoredFormatter, logging.Formatter, {"__init__", "_get_format", "format"}),
    (ll.DuplicateWarningFilter, logging.Filter, {"__init__", "filter"}),
])
def test_classes_are_plain_subclasses(cls, base, methods):
    assert cls.__bases__ == (base,) and type(cls) is type(base)
    assert (cls.__module__, cls.__qualname__) == ("vorda.backports.loglantern", cls.__name__)
    defined = {k for k, v in vars(cls).items() if callable(v)}
    assert defined == methods                # converter and the rest are inherited
    assert hasattr(cls(), "__dict__")


def test_classes_are_made_through_the_bases_metaclass(python):
    proc = python("""
        import logging

        class Meta(type):
            prepared = []

            @classmethod
            def __prepare__(mcls, name, bases, **kw):
                Meta.prepared.append((name, bases))
                return {}

        formatter = logging.Formatter = Meta("Formatter", (logging.Formatter,), {})
        filter_ = logging.Filter = Meta("Filter", (logging.Filter,), {})
        Meta.prepared.clear()
        from vorda.backports import loglantern as ll
        assert Meta.prepared == [("ColoredFormatter", (formatter,)),
                                 ("DuplicateWarningFilter", (filter_,))], Meta.prepared
        assert type(ll.ColoredFormatter) is Meta and type(ll.DuplicateWarningFilter) is Meta
        print("ok")
    """)
    assert proc.stdout == "ok\n"


def test_class_docstrings():
    assert ll.DuplicateWarningFilter.__doc__ == (
        "Filter that lets each WARNING message pass only once per handler.\n\n"
        "    Duplicate WARNING messages (identical formatted text) are dropped after\n"
        "    the first occurrence; all other levels always pass.\n    ")
    doc = ll.ColoredFormatter.__doc__
    lines = doc.split("\n")
    assert lines[:2] == ["Logging Formatter to add colors and count warning / errors.", ""]
    paragraph = lines[2:5]
    assert all(re.fullmatch(r"    \S.*", line) for line in paragraph)
    assert re.search(r"``logging\.Formatter``.*``__init__``.*``format\(\)``", " ".join(paragraph))
    assert lines[5:] == [
        "",
        "    Attributes:",
        "        format_str: Base (uncolored) format string.",
        "        date_fmt: Date format used by the underlying formatters.",
        "        style: Logging style ('%', '{' or '$') of the format string.",
        "    ",
    ]


GET_LOGGER_DOC_BODY = (
    "Return the process-wide singleton logger for the given name.\n\n"
    "The first call with a given name creates and configures the logger\n"
    "(level, stream handler, formatter, duplicate-warning filter) and caches\n"
    "it; later calls with the same name return the same instance.\n\n"
    "Args:\n"
    "    name: Logger name; each name gets its own singleton.\n"
    "    level: Logging level threshold for the logger and its handler.\n"
    "    stream_io: Output stream for the handler; falsy disables handlers.\n"
    "    formatter: Formatter attached to the created stream handler.\n\n"
    "Returns:\n")


def test_get_logger_docstring():
    doc = ll.get_logger.__doc__
    head = "get_logger(name: str, **kwargs) -> logging.Logger\n\n"
    assert doc.startswith(head + GET_LOGGER_DOC_BODY)
    last = doc[len(head + GET_LOGGER_DOC_BODY):]
    assert re.fullmatch(r"    [^\n]*``logging\.Logger``[^\n]*``name``[^\n]*", last)


@pytest.mark.parametrize("func, qualname, doc, defaults, annotations, signature", [
    (ll.ColoredFormatter.__init__, "ColoredFormatter.__init__",
     "ColoredFormatter.__init__(self, fmt=None, datefmt=None, style='{', validate=True)",
     (None, None, "{", True), {}, "(self, fmt=None, datefmt=None, style='{', validate=True)"),
    (ll.ColoredFormatter._get_format, "ColoredFormatter._get_format",
     "ColoredFormatter._get_format(self, level: int, select=False)",
     (False,), {"level": "int"}, "(self, level: 'int', select=False)"),
    (ll.ColoredFormatter.format, "ColoredFormatter.format", "ColoredFormatter.format(self, record)",
     None, {}, "(self, record)"),
    (ll.DuplicateWarningFilter.__init__, "DuplicateWarningFilter.__init__",
     "DuplicateWarningFilter.__init__(self, name: str = '')", ("",), {"name": "str"},
     "(self, name: 'str' = '')"),
    (ll.DuplicateWarningFilter.filter, "DuplicateWarningFilter.filter",
     "DuplicateWarningFilter.filter(self, record: logging.LogRecord) -> bool",
     None, {"record": "logging.LogRecord", "return": "bool"},
     "(self, record: 'logging.LogRecord') -> 'bool'"),
    (ll.get_logger, "get_logger", None, None,                  # its docstring: see above
     {"name": "str", "return": "logging.Logger"}, "(name: 'str', **kwargs) -> 'logging.Logger'"),
])
def test_function_introspection(func, qualname, doc, defaults, annotations, signature):
    assert (func.__qualname__, func.__module__) == (qualname, "vorda.backports.loglantern")
    if doc is not None:
        assert func.__doc__ == doc
    assert func.__defaults__ == defaults
    assert func.__annotations__ == annotations
    assert str(inspect.signature(func)) == signature


def test_methods_bind_to_instances():
    cf = ll.ColoredFormatter()
    assert cf.format.__self__ is cf
    assert str(inspect.signature(cf._get_format)) == "(level: 'int', select=False)"
    assert str(inspect.signature(ll.ColoredFormatter)) == "(fmt=None, datefmt=None, style='{', validate=True)"


# ---------------------------------------------------------------------------------------------
# ColoredFormatter: construction

@pytest.mark.parametrize("kwargs, format_str, date_fmt, style, base_fmt, base_datefmt", [
    ({}, DEFAULT_FORMAT, DEFAULT_DATE_FORMAT, "{", "{message}", None),
    ({"fmt": "{message}!", "datefmt": "%H"}, "{message}!", "%H", "{", "{message}!", "%H"),
    ({"fmt": "%(message)s", "style": "%"}, "%(message)s", DEFAULT_DATE_FORMAT, "%", "%(message)s", None),
    ({"fmt": "$message", "style": "$"}, "$message", DEFAULT_DATE_FORMAT, "$", "$message", None),
    ({"datefmt": ""}, DEFAULT_FORMAT, "", "{", "{message}", ""),
])
def test_construction_attributes(kwargs, format_str, date_fmt, style, base_fmt, base_datefmt):
    cf = ll.ColoredFormatter(**kwargs)
    assert (cf.format_str, cf.date_fmt, cf.style) == (format_str, date_fmt, style)
    # The base received the caller's own values, None included.
    assert (cf._fmt, cf.datefmt) == (base_fmt, base_datefmt)
    assert list(vars(cf))[:3] == ["format_str", "date_fmt", "style"]
    formatters = cf._formatters
    assert type(formatters) is tuple and len(formatters) == 6
    assert all(type(f) is logging.Formatter for f in formatters)
    assert [f._fmt for f in formatters] == [coloured(b, format_str) for b in range(6)]
    assert {f.datefmt for f in formatters} == {date_fmt}


def test_buckets_are_built_through_get_format_of_the_class():
    seen = []

    class Tagged(ll.ColoredFormatter):
        def _get_format(self, level, select=False):
            seen.append((level, select))
            return f"<{level}> {{message}}"

    tf = Tagged()
    assert seen == [(0, False), (10, False), (20, False), (30, False), (40, False), (50, False)]
    assert tf.format(make_record(25)) == "<30> message"


@pytest.mark.parametrize("kwargs, exc", [
    ({"fmt": ""}, ValueError),                       # the coloured buckets hold only colour codes
    ({"fmt": "%(message)s"}, ValueError),            # %-style under the default "{"
    ({"fmt": "%(message)s", "validate": False}, ValueError),  # the buckets validate anyway
    ({"style": "%"}, ValueError),                    # the default format is "{"-style
    ({"style": "x"}, ValueError),
    ({"defaults": {}}, TypeError),
])
def test_construction_errors_leave_the_first_attributes(kwargs, exc):
    cf = ll.ColoredFormatter.__new__(ll.ColoredFormatter)
    with pytest.raises(exc):
        cf.__init__(**kwargs)
    if exc is ValueError:
        assert cf.format_str == kwargs.get("fmt", DEFAULT_FORMAT)
        assert cf.style == kwargs.get("style", "{")
    assert not hasattr(cf, "_formatters")


@pytest.mark.parametrize("call, message", [
    (lambda: ll.ColoredFormatter(defaults={"x": 1}), "__init__() got an unexpected keyword argument 'defaults'"),
    (lambda: ll.ColoredFormatter(1, 2, 3, 4, 5), "__init__() takes at most 5 positional arguments (6 given)"),
    (lambda: ll.ColoredFormatter("{message}", fmt="{message}"),
     "__init__() got multiple values for keyword argument 'fmt'"),
    (lambda: ll.ColoredFormatter().format(), "format() takes exactly 2 positional arguments (1 given)"),
    (lambda: ll.ColoredFormatter.format(), "format() takes exactly 2 positional arguments (0 given)"),
    (lambda: ll.ColoredFormatter()._get_format(), "_get_format() takes at least 2 positional arguments (1 given)"),
    (lambda: ll.ColoredFormatter()._get_format(1, 2, 3), "_get_format() takes at most 3 positional arguments (4 given)"),
])
def test_formatter_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------------
# ColoredFormatter: _get_format

@pytest.mark.parametrize("level, select, bucket", [
    (20, False, 2),
    (20, True, 2),
    (60, False, 5),
    (10, True, 1),
    (30, False, 3),
    (40, False, 4),
    (-1, False, 0),
    (True, False, 1),       # not exactly an int: converted, 1
    (False, True, 0),
    (25.9, False, 3),       # truncated to 25
    (10.5, False, 1),       # truncated to 10
])
def test_get_format(level, select, bucket):
    cf = ll.ColoredFormatter()
    got = cf._get_format(level, select=select)
    colour = COLOUR[bucket]
    if select and bucket:
        colour = colour[:-1] + ";7m"
    assert got == (colour + DEFAULT_FORMAT + RESET if bucket else DEFAULT_FORMAT)


def test_get_format_bucket_zero_is_format_str_itself():
    cf = ll.ColoredFormatter()
    assert cf._get_format(0, select=True) is cf.format_str


@pytest.mark.parametrize("level, exc, message", [
    ("20", TypeError, "Argument 'level' has incorrect type (expected int, got str)"),
    (None, TypeError, "Argument 'level' has incorrect type (expected int, got NoneType)"),
    (float("nan"), ValueError, None),
    (float("inf"), OverflowError, None),
])
def test_get_format_level_errors(level, exc, message):
    with pytest.raises(exc) as info:
        ll.ColoredFormatter()._get_format(level)
    if message:
        assert str(info.value) == message


def test_get_format_reads_format_str_and_levels_at_each_call(monkeypatch):
    cf = ll.ColoredFormatter("{message}")
    cf.format_str = "X"
    assert cf._get_format(20) == COLOUR[2] + "X" + RESET
    assert cf.format(make_record(20)) == COLOUR[2] + "message" + RESET  # built buckets unchanged
    monkeypatch.setattr(logging, "INFO", 25)
    assert cf._get_format(22) == COLOUR[2] + "X" + RESET
    cf.format_str = 5
    assert cf._get_format(0) == 5
    with pytest.raises(TypeError, match="can only concatenate str"):
        cf._get_format(20)


# ---------------------------------------------------------------------------------------------
# ColoredFormatter: format

class IntLike:
    def __int__(self):
        return 35


class IndexOnly:
    def __index__(self):
        return 15


@pytest.mark.parametrize("levelno, bucket", [
    (0, 0), (-5, 0), (1, 1), (10, 1), (11, 2), (20, 2), (25, 3), (30, 3), (31, 4), (40, 4),
    (41, 5), (50, 5), (100, 5), (2**31 - 1, 5), (-2**31, 0),
    (20.0, 2), (10.9, 1), (True, 1), (IntLike(), 4), (IndexOnly(), 2),
])
def test_format_buckets(levelno, bucket):
    cf = ll.ColoredFormatter("{message}")
    assert cf.format(make_record(levelno)) == coloured(bucket, "message")


@pytest.mark.parametrize("levelno, exc, message", [
    (2**31, OverflowError, None),
    (-2**31 - 1, OverflowError, None),
    ("20", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (float("nan"), ValueError, None),
])
def test_format_levelno_errors(levelno, exc, message):
    with pytest.raises(exc) as info:
        ll.ColoredFormatter("{message}").format(make_record(levelno))
    if message:
        assert str(info.value) == message


def test_format_thresholds_are_fixed(monkeypatch):
    cf = ll.ColoredFormatter("{message}")
    for name, value in [("DEBUG", 1), ("INFO", 2), ("WARNING", 3), ("ERROR", 4)]:
        monkeypatch.setattr(logging, name, value)
    assert cf.format(make_record(35)) == coloured(4, "message")


STYLE_FORMATS = [
    ("{", "[{asctime} {name} {levelname} {module}:{lineno} {funcName}] {message}"),
    ("%", "[%(asctime)s %(name)s %(levelname)s %(module)s:%(lineno)d %(funcName)s] %(message)s"),
    ("$", "[${asctime} ${name} ${levelname} ${module}:${lineno} ${funcName}] ${message}"),
]


@pytest.mark.parametrize("style, fmt", STYLE_FORMATS)
@pytest.mark.parametrize("levelno, bucket", [(0, 0), (10, 1), (20, 2), (30, 3), (40, 4), (50, 5)])
def test_record_prints_as_the_standard_formatter_does(style, fmt, levelno, bucket):
    record = make_record(levelno, "value %s of %d", ("x", 3))
    got = ll.ColoredFormatter(fmt, datefmt="%d.%m. %H:%M:%S", style=style).format(record)
    peer = logging.Formatter(fmt, datefmt="%d.%m. %H:%M:%S", style=style).format(record)
    assert "value x of 3" in peer
    assert got == coloured(bucket, peer)


@pytest.mark.parametrize("kwargs, peer_datefmt", [({}, DEFAULT_DATE_FORMAT), ({"datefmt": ""}, None)])
def test_default_format_and_date_format_match_the_standard_formatter(kwargs, peer_datefmt):
    record = make_record(20)
    got = ll.ColoredFormatter(**kwargs).format(record)
    peer = logging.Formatter(DEFAULT_FORMAT, datefmt=peer_datefmt, style="{").format(record)
    assert got == coloured(2, peer)
    if peer_datefmt is None:      # the standard default time format, with milliseconds
        assert re.search(r"\d\d:\d\d:\d\d,\d\d\d ", got)


def test_exception_text_follows_the_coloured_line():
    try:
        1 / 0
    except ZeroDivisionError:
        record = make_record(40, "boom", exc_info=sys.exc_info())
    got = ll.ColoredFormatter("{levelname}: {message}").format(record)
    peer = logging.Formatter("{levelname}: {message}", style="{").format(record)
    line, rest = peer.split("\n", 1)
    assert rest.startswith("Traceback") and "ZeroDivisionError" in rest
    assert got == COLOUR[4] + line + RESET + "\n" + rest


# ---------------------------------------------------------------------------------------------
# DuplicateWarningFilter

W = logging.WARNING

# Steps through one filter: (levelno, msg, args, passes).
FILTER_SCENARIOS = {
    "other levels always pass": ([
        (20, "same", (), True), (20, "same", (), True), (35, "same", (), True),
        (40, "same", (), True), (40, "same", (), True),
    ], set()),
    "merged arguments": ([
        (W, "disk %s full", ("a",), True), (W, "disk %s full", ("a",), False),
        (W, "disk %s full", ("b",), True), (W, "disk a full", (), False),
    ], {"disk a full", "disk b full"}),
    "empty args keep % as written": ([
        (W, "100% %s", (), True), (W, "100% %s", (), False), (W, "100% x", (), True),
    ], {"100% %s", "100% x"}),
    "non-str msg": ([
        (W, 42, (), True), (W, "42", (), False), (W, 42, (), False),
    ], {"42"}),
    "float levelno counts as a warning": ([
        (30.0, "f", (), True), (W, "f", (), False), (30.5, "f", (), True),
    ], {"f"}),
    "mapping args": ([
        (W, "%(k)s!", ({"k": "v"},), True), (W, "v!", (), False),
    ], {"v!"}),
}


@pytest.mark.parametrize("steps, remembered", FILTER_SCENARIOS.values(), ids=FILTER_SCENARIOS.keys())
def test_filter_text_rules(steps, remembered):
    f = ll.DuplicateWarningFilter()
    got = [f.filter(make_record(levelno, msg, args)) for levelno, msg, args, _ in steps]
    assert got == [passes for *_, passes in steps]
    assert all(type(r) is bool for r in got)
    assert f._seen_warnings == remembered and type(f._seen_warnings) is set


def test_filters_keep_separate_memories():
    a, b = ll.DuplicateWarningFilter(), ll.DuplicateWarningFilter()
    record = make_record(W, "once each")
    assert [a.filter(record), b.filter(record), a.filter(record), b.filter(record)] == [True, True, False, False]


def test_filter_name_plays_no_part():
    f = ll.DuplicateWarningFilter("app")
    assert (f.name, f.nlen) == ("app", 3)     # the base's attributes, from name
    assert f.filter(make_record(W, "w", name="other")) is True
    assert f.filter(make_record(W, "w", name="app.sub")) is False
    assert f.filter(make_record(20, "i", name="other")) is True


def test_filter_memory_is_read_at_each_call():
    f = ll.DuplicateWarningFilter(name="x")
    record = make_record(W, "again")
    assert f.filter(record) is True and f.filter(record) is False
    f._seen_warnings = set()
    assert f.filter(record) is True
    f._seen_warnings.clear()
    assert f.filter(record) is True


def test_filter_warning_level_is_fixed_at_30(monkeypatch):
    monkeypatch.setattr(logging, "WARNING", 35)
    f = ll.DuplicateWarningFilter()
    assert [f.filter(make_record(35, "t")) for _ in range(2)] == [True, True]
    assert [f.filter(make_record(30, "t")) for _ in range(2)] == [True, False]


def test_filter_errors_propagate_and_leave_memory_unchanged():
    f = ll.DuplicateWarningFilter()
    with pytest.raises(TypeError):
        f.filter(make_record(W, "%d items", ("many",)))
    assert f._seen_warnings == set()


@pytest.mark.parametrize("call, message", [
    (lambda: ll.DuplicateWarningFilter(None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda: ll.DuplicateWarningFilter(StrSub("a")), "Argument 'name' has incorrect type (expected str, got StrSub)"),
    (lambda: ll.DuplicateWarningFilter(name=b"a"), "Argument 'name' has incorrect type (expected str, got bytes)"),
    (lambda: ll.DuplicateWarningFilter("a", "b"), "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda: ll.DuplicateWarningFilter(nam="a"), "__init__() got an unexpected keyword argument 'nam'"),
    (lambda: ll.DuplicateWarningFilter().filter(), "filter() takes exactly 2 positional arguments (1 given)"),
    (lambda: ll.DuplicateWarningFilter().filter(make_record(), make_record()),
     "filter() takes exactly 2 positional arguments (3 given)"),
])
def test_filter_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------------
# get_logger

def stream_handlers(logger):
    return [h for h in logger.handlers if isinstance(h, logging.StreamHandler)]


def duplicate_filters(handler):
    return [f for f in handler.filters if isinstance(f, ll.DuplicateWarningFilter)]


def test_first_call_configures_a_stdout_handler(name):
    logger = ll.get_logger(name)
    assert logger is logging.getLogger(name) and logger.level == logging.INFO
    [handler] = logger.handlers
    assert type(handler) is logging.StreamHandler and handler.stream is sys.stdout
    assert handler.level == logging.INFO
    assert type(handler.formatter) is ll.ColoredFormatter and handler.formatter.format_str == DEFAULT_FORMAT
    assert len(duplicate_filters(handler)) == 1 and len(handler.filters) == 1
    assert logging.Formatter.converter is time.gmtime


def test_later_calls_return_the_cached_logger_untouched(name):
    first = ll.get_logger(name, level=logging.ERROR)
    handlers = list(first.handlers)
    logging.Formatter.converter = time.localtime
    again = ll.get_logger(name, level=logging.DEBUG, stream_io=sys.stderr, formatter=None)
    assert again is first and first.level == logging.ERROR and first.handlers == handlers
    assert logging.Formatter.converter is time.localtime   # a hit does not switch it


@pytest.mark.parametrize("stream_io", [None, 0, ""])
def test_false_stream_means_no_handler(name, stream_io):
    logging.Formatter.converter = time.localtime
    logger = ll.get_logger(name, stream_io=stream_io, level="WARNING")
    assert logger.handlers == [] and logger.level == logging.WARNING
    assert logging.Formatter.converter is time.gmtime
    assert ll.get_logger(name, stream_io=sys.stderr) is logger and logger.handlers == []


class TagFilter(logging.Filter):
    pass


class OwnDuplicateFilter(ll.DuplicateWarningFilter):
    pass


@pytest.mark.parametrize("present, expected", [
    ([], [ll.DuplicateWarningFilter]),
    ([TagFilter], [TagFilter, ll.DuplicateWarningFilter]),
    ([ll.DuplicateWarningFilter], [ll.DuplicateWarningFilter]),
    ([OwnDuplicateFilter], [OwnDuplicateFilter]),
])
def test_existing_stdout_handler_is_reused(name, present, expected):
    logger = logging.getLogger(name)
    handler = logging.StreamHandler(sys.stdout)
    own_formatter = logging.Formatter("{message}", style="{")
    handler.setLevel(logging.CRITICAL)
    handler.setFormatter(own_formatter)
    for cls in present:
        handler.addFilter(cls())
    logger.addHandler(handler)
    assert ll.get_logger(name, level=logging.DEBUG) is logger
    assert logger.handlers == [handler] and logger.level == logging.DEBUG
    assert handler.level == logging.CRITICAL and handler.formatter is own_formatter
    assert [type(f) for f in handler.filters] == expected


def test_stderr_only_logger_gains_a_stdout_handler(name):
    logger = logging.getLogger(name)
    err = logging.StreamHandler(sys.stderr)
    logger.addHandler(err)
    ll.get_logger(name)
    assert logger.handlers[0] is err and err.filters == []
    [new] = logger.handlers[1:]
    assert new.stream is sys.stdout and len(duplicate_filters(new)) == 1


@pytest.mark.parametrize("kwargs, expected_level", [
    ({"level": "DEBUG"}, logging.DEBUG),
    ({"level": logging.ERROR}, logging.ERROR),
    ({"level": 5}, 5),
    ({}, 10),                 # LOG_LEVEL, which the test rebinds to 10
])
def test_level_reaches_logger_and_new_handler(name, monkeypatch, kwargs, expected_level):
    monkeypatch.setattr(ll, "LOG_LEVEL", 10)
    logger = ll.get_logger(name, **kwargs)
    assert logger.level == expected_level and logger.handlers[0].level == expected_level


def test_log_level_is_read_only_when_no_level_is_given(name, monkeypatch):
    monkeypatch.delattr(ll, "LOG_LEVEL")
    with pytest.raises(NameError) as info:
        ll.get_logger(name)
    assert str(info.value) == "name 'LOG_LEVEL' is not defined"
    assert ll.get_logger(name, level=logging.INFO).level == logging.INFO


def test_given_stream_and_formatter_and_unknown_keywords(name):
    buffer = io.StringIO()
    formatter = ll.ColoredFormatter("{levelname}:{message}")
    logger = ll.get_logger(name, stream_io=buffer, formatter=formatter, stream=sys.stderr, colour="no")
    [handler] = logger.handlers
    assert handler.stream is buffer and handler.formatter is formatter
    logger.debug("hidden")
    logger.info("hello %s", "you")
    for _ in range(3):
        logger.warning("careful")
    logger.warning("careful %d", 2)
    logger.error("broken")
    logger.critical("gone")
    assert buffer.getvalue() == "".join(coloured(b, t) + "\n" for b, t in [
        (2, "INFO:hello you"), (3, "WARNING:careful"), (3, "WARNING:careful 2"), (4, "ERROR:broken"),
        (5, "CRITICAL:gone")])


def test_default_handler_writes_to_stdout_at_the_call(name, capsys):
    logger = ll.get_logger(name, formatter=ll.ColoredFormatter("{name}|{message}"))
    logger.warning("to stdout")
    logger.warning("to stdout")
    out, err = capsys.readouterr()
    assert out == coloured(3, f"{name}|to stdout") + "\n" and err == ""


@pytest.mark.parametrize("call, exc, message", [
    (lambda: ll.get_logger(b"x"), TypeError, "Argument 'name' has incorrect type (expected str, got bytes)"),
    (lambda: ll.get_logger(None), TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda: ll.get_logger(StrSub("x")), TypeError, "Argument 'name' has incorrect type (expected str, got StrSub)"),
    (lambda: ll.get_logger(), TypeError, "get_logger() takes exactly 1 positional argument (0 given)"),
    (lambda: ll.get_logger("a", "b"), TypeError, "get_logger() takes exactly 1 positional argument (2 given)"),
    (lambda: ll.get_logger("a", name="b"), TypeError, "get_logger() got multiple values for keyword argument 'name'"),
])
def test_get_logger_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_name_by_keyword(name):
    assert ll.get_logger(name=name, stream_io=None) is logging.getLogger(name)


def test_failed_first_call_is_not_cached_and_is_repeated(name, monkeypatch):
    with pytest.raises(ValueError, match="Unknown level"):
        ll.get_logger(name, level="NOPE")
    logger = logging.getLogger(name)
    assert logger.handlers == []

    class Refused(Exception):
        pass

    def refusing_filter():
        raise Refused

    real_filter = ll.DuplicateWarningFilter
    monkeypatch.setattr(ll, "DuplicateWarningFilter", refusing_filter)
    with pytest.raises(Refused):
        ll.get_logger(name)
    [handler] = logger.handlers          # added before the failure, and kept
    monkeypatch.setattr(ll, "DuplicateWarningFilter", real_filter)
    assert ll.get_logger(name) is logger
    assert logger.handlers == [handler] and len(duplicate_filters(handler)) == 1


def test_root_logger_for_the_empty_name(python):
    proc = python("""
        import logging, sys
        from vorda.backports import loglantern as ll
        root = ll.get_logger("")
        assert root is logging.getLogger() and root is logging.root
        assert ll.get_logger("", level="DEBUG") is root and root.level == logging.INFO
        [handler] = root.handlers
        assert handler.stream is sys.stdout and len(handler.filters) == 1
        print("ok")
    """)
    assert proc.stdout.endswith("ok\n")


def test_time_stamps_are_utc(python):
    # A zone five and a half hours east of UTC, written as a POSIX rule (no zone files needed).
    proc = python("""
        import io, logging, time
        from vorda.backports import loglantern as ll
        record = logging.LogRecord("t", 20, "f.py", 1, "m", (), None)
        record.created, record.msecs = 1700000000.0, 0.0     # 2023-11-14 22:13:20 UTC
        cf = ll.ColoredFormatter("{asctime}")
        print(cf.format(record).encode())
        buffer = io.StringIO()
        logger = ll.get_logger("utc", stream_io=buffer,
                               formatter=ll.ColoredFormatter("{asctime}|{created}", style="{"))
        print(cf.format(record).encode())
        print(logging.Formatter("{asctime}", style="{").format(record))
        logger.info("now")
        stamp, created = buffer.getvalue()[len("\\x1b[32;1m"):-len("\\x1b[0m\\n")].split("|")
        assert stamp == time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(float(created))), (stamp, created)
        assert stamp != time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(float(created)))
    """, env={"TZ": "XST-5:30"})
    assert proc.stdout.splitlines() == [
        repr(coloured(2, "2023-11-15 03:43:20").encode()),
        repr(coloured(2, "2023-11-14 22:13:20").encode()),
        "2023-11-14 22:13:20,000",
    ]


class SlowLevelName(str):
    """A level name whose check sleeps, as the logger's and then the new handler's setLevel make
    it: a window after the handler search and before the new handler is added."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        time.sleep(0.05)
        return str.__eq__(self, other)


def test_concurrent_first_calls_configure_once(name):
    start = threading.Barrier(6)
    results = []

    def first_call():
        start.wait()
        results.append(ll.get_logger(name, level=SlowLevelName("INFO")))

    threads = [threading.Thread(target=first_call) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    logger = logging.getLogger(name)
    assert len(results) == 6 and all(r is logger for r in results)
    assert logger.level == logging.INFO
    assert len(logger.handlers) == 1 and len(logger.handlers[0].filters) == 1


def test_get_logger_may_be_called_from_within_a_first_call(python):
    # In a child process: were first calls not re-entrant, the thread would hang holding the lock.
    proc = python("""
        import logging, threading
        from vorda.backports import loglantern as ll
        real = ll.ColoredFormatter

        def formatter_that_logs():
            ll.get_logger("inner", stream_io=None, formatter=None)
            return real()

        ll.ColoredFormatter = formatter_that_logs
        done = []
        t = threading.Thread(target=lambda: done.append(ll.get_logger("outer")), daemon=True)
        t.start()
        t.join()
        assert done == [logging.getLogger("outer")], "first call did not finish"
        assert ll.get_logger("inner") is logging.getLogger("inner")
        assert type(logging.getLogger("outer").handlers[0].formatter) is real
        print("ok")
    """)
    assert proc.stdout == "ok\n"
