// vorda.backports.loglantern: coloured, UTC-stamped, warning-deduplicating loggers.
//
// What this module defines, written as the Python it behaves like:
//
//     import logging
//     import sys
//     import time
//
//     _WARNING_LEVELNO = 30                 # private, like everything with a leading underscore
//     LOG_LEVEL = logging.INFO
//     _logger_cache = {}
//     _ANSI_RESET, _ANSI_BOLD_RED, _ANSI_RED = "\x1b[0m", "\x1b[31;1;3;4", "\x1b[31;1"
//     _ANSI_GREEN, _ANSI_YELLOW, _ANSI_BLUE, _ANSI_SELECT = "\x1b[32;1", "\x1b[33;1", "\x1b[34;1", ";7"
//
//     class ColoredFormatter(logging.Formatter):
//         def __init__(self, fmt=None, datefmt=None, style="{", validate=True):
//             self.format_str = fmt if fmt is not None else DEFAULT_FORMAT
//             self.date_fmt = datefmt if datefmt is not None else "%Y-%m-%d %H:%M:%S"
//             self.style = style
//             super().__init__(fmt=fmt, datefmt=datefmt, style=style, validate=validate)
//             levels = (logging.NOTSET, logging.DEBUG, logging.INFO,
//                       logging.WARNING, logging.ERROR, logging.CRITICAL)
//             self._formatters = tuple(
//                 logging.Formatter(self._get_format(level), datefmt=self.date_fmt, style=self.style)
//                 for level in levels)
//
//         def _get_format(self, level: int, select=False):
//             if type(level) is not int:
//                 level = int(level)        # TypeError first unless level is a number
//             suffix = _ANSI_SELECT if select else ""
//             bold_red, red, green, yellow, blue = (c + suffix + "m" for c in (
//                 _ANSI_BOLD_RED, _ANSI_RED, _ANSI_GREEN, _ANSI_YELLOW, _ANSI_BLUE))
//             if level <= logging.NOTSET:  return self.format_str
//             if level <= logging.DEBUG:   return blue + self.format_str + _ANSI_RESET
//             if level <= logging.INFO:    return green + self.format_str + _ANSI_RESET
//             if level <= logging.WARNING: return yellow + self.format_str + _ANSI_RESET
//             if level <= logging.ERROR:   return red + self.format_str + _ANSI_RESET
//             return bold_red + self.format_str + _ANSI_RESET
//
//         def format(self, record):
//             n = c_int(record.levelno)      # int as is, else __int__ (or __index__); 32-bit
//             bucket = (0 if n <= 0 else 1 if n <= 10 else 2 if n <= 20 else
//                       3 if n <= 30 else 4 if n <= 40 else 5)
//             return self._formatters[bucket].format(record)
//
//     class DuplicateWarningFilter(logging.Filter):
//         def __init__(self, name: str = ""):        # name must be exactly a str
//             super().__init__(name=name)
//             self._seen_warnings = set()
//
//         def filter(self, record: logging.LogRecord) -> bool:
//             if record.levelno != _WARNING_LEVELNO:
//                 return True
//             if record.args:
//                 text = record.getMessage()
//             else:
//                 text = record.msg if type(record.msg) is str else str(record.msg)
//             if text in self._seen_warnings:
//                 return False
//             self._seen_warnings.add(text)
//             return True
//
//     def get_logger(name: str, **kwargs) -> logging.Logger:   # name must be exactly a str
//         if name in _logger_cache:
//             return _logger_cache[name]
//         with _first_calls:        # re-entrant; see first_call_lock below
//             if name in _logger_cache:
//                 return _logger_cache[name]
//             level = kwargs["level"] if "level" in kwargs else LOG_LEVEL
//             stream_io = kwargs["stream_io"] if "stream_io" in kwargs else sys.stdout
//             formatter = kwargs["formatter"] if "formatter" in kwargs else ColoredFormatter()
//             logger = logging.getLogger(name)
//             logger.setLevel(level)
//             logging.Formatter.converter = time.gmtime
//             if stream_io:
//                 handler = next((h for h in logger.handlers
//                                 if isinstance(h, logging.StreamHandler) and h.stream == stream_io),
//                                None)
//                 if handler is None:
//                     handler = logging.StreamHandler(stream=stream_io)
//                     handler.setLevel(level=level)
//                     handler.setFormatter(fmt=formatter)
//                     logger.addHandler(handler)
//                 if not any(isinstance(f, DuplicateWarningFilter) for f in handler.filters):
//                     handler.addFilter(DuplicateWarningFilter())
//             _logger_cache[name] = logger
//             return logger
//
// Every name the functions use unqualified (logging, sys, time, LOG_LEVEL, the two classes) is
// read from the module dictionary at the call, as a Python global is, so rebinding one takes
// effect at once.
#include "platform/windows.h"
#include "pyrt/pyrt.h"

#include <atomic>
#include <new>
#include <initializer_list>
#include <span>

using pyrt::Ref;

namespace {

constexpr const char *FULL_NAME = "vorda.backports.loglantern";

// ---------------------------------------------------------------------------------------------
// Every fixed text of the module

namespace text {

constexpr const char *ANSI_RESET = "\x1b[0m";
constexpr const char *ANSI_BOLD_RED = "\x1b[31;1;3;4";
constexpr const char *ANSI_RED = "\x1b[31;1";
constexpr const char *ANSI_GREEN = "\x1b[32;1";
constexpr const char *ANSI_YELLOW = "\x1b[33;1";
constexpr const char *ANSI_BLUE = "\x1b[34;1";
constexpr const char *ANSI_SELECT = ";7";

constexpr const char *DEFAULT_FORMAT =
    "[{asctime} {name} - {threadName} - {module}:{lineno} - {levelname}] {message}";
constexpr const char *DEFAULT_DATE_FORMAT = "%Y-%m-%d %H:%M:%S";

constexpr const char *COLORED_FORMATTER_DOC =
    "Logging Formatter to add colors and count warning / errors.\n"
    "\n"
    "    One ``logging.Formatter`` is pre-built per level bucket in ``__init__``,\n"
    "    so ``format()`` is a single cached lookup instead of rebuilding the\n"
    "    ANSI-wrapped format string and a fresh formatter on every call.\n"
    "\n"
    "    Attributes:\n"
    "        format_str: Base (uncolored) format string.\n"
    "        date_fmt: Date format used by the underlying formatters.\n"
    "        style: Logging style ('%', '{' or '$') of the format string.\n"
    "    ";
constexpr const char *FORMATTER_INIT_DOC =
    "ColoredFormatter.__init__(self, fmt=None, datefmt=None, style='{', validate=True)";
constexpr const char *GET_FORMAT_DOC = "ColoredFormatter._get_format(self, level: int, select=False)";
constexpr const char *FORMAT_DOC = "ColoredFormatter.format(self, record)";

constexpr const char *DUPLICATE_WARNING_FILTER_DOC =
    "Filter that lets each WARNING message pass only once per handler.\n"
    "\n"
    "    Duplicate WARNING messages (identical formatted text) are dropped after\n"
    "    the first occurrence; all other levels always pass.\n"
    "    ";
constexpr const char *FILTER_INIT_DOC = "DuplicateWarningFilter.__init__(self, name: str = '')";
constexpr const char *FILTER_DOC = "DuplicateWarningFilter.filter(self, record: logging.LogRecord) -> bool";

constexpr const char *GET_LOGGER_DOC =
    "get_logger(name: str, **kwargs) -> logging.Logger\n"
    "\n"
    "Return the process-wide singleton logger for the given name.\n"
    "\n"
    "The first call with a given name creates and configures the logger\n"
    "(level, stream handler, formatter, duplicate-warning filter) and caches\n"
    "it; later calls with the same name return the same instance.\n"
    "\n"
    "Args:\n"
    "    name: Logger name; each name gets its own singleton.\n"
    "    level: Logging level threshold for the logger and its handler.\n"
    "    stream_io: Output stream for the handler; falsy disables handlers.\n"
    "    formatter: Formatter attached to the created stream handler.\n"
    "\n"
    "Returns:\n"
    "    The cached ``logging.Logger`` instance for ``name``.";

constexpr const char *LEVEL_TYPE_ERROR = "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)";
constexpr const char *EMPTY_CLASS_CELL = "super(): empty __class__ cell";

}  // namespace text

// ---------------------------------------------------------------------------------------------
// Module-private state
//
// There is one module object per process (the runtime's guard refuses a second), so the values
// its body makes live here rather than in the module dictionary, out of reach of Python code.
// They are never released: the module lives as long as the process.

// clang-format off: a list of names, laid out by hand
#define LOGLANTERN_NAMES(X)                                                                       \
    X(logging) X(sys) X(time) X(LOG_LEVEL) X(ColoredFormatter) X(DuplicateWarningFilter)          \
    X(NOTSET) X(DEBUG) X(INFO) X(WARNING) X(ERROR) X(CRITICAL) X(Formatter) X(Filter)             \
    X(format_str) X(date_fmt) X(style) X(_formatters) X(_get_format) X(format) X(levelno)         \
    X(args) X(msg) X(getMessage) X(_seen_warnings) X(add) X(__init__)                             \
    X(fmt) X(datefmt) X(validate) X(name) X(level) X(stream_io) X(formatter) X(stream) X(stdout)  \
    X(getLogger) X(setLevel) X(converter) X(gmtime) X(handlers) X(StreamHandler) X(setFormatter)  \
    X(addFilter) X(filters) X(addHandler)
// clang-format on

struct Names {
#define LOGLANTERN_FIELD(N) PyObject *N = nullptr;
    LOGLANTERN_NAMES(LOGLANTERN_FIELD)
#undef LOGLANTERN_FIELD
};

struct State {
    Names names;
    PyObject *builtins = nullptr;         // the builtins dictionary, where globals fall back
    PyObject *warning_levelno = nullptr;  // _WARNING_LEVELNO
    PyObject *logger_cache = nullptr;     // _logger_cache
    PyObject *ansi_reset = nullptr, *ansi_bold_red = nullptr, *ansi_red = nullptr, *ansi_green = nullptr,
             *ansi_yellow = nullptr, *ansi_blue = nullptr, *ansi_select = nullptr;
    PyObject *empty = nullptr, *default_format = nullptr, *default_date_format = nullptr;
    // Keyword names of the calls made with keywords.
    PyObject *kw_formatter_init = nullptr;    // (fmt, datefmt, style, validate)
    PyObject *kw_bucket_formatter = nullptr;  // (datefmt, style)
    PyObject *kw_name = nullptr, *kw_stream = nullptr, *kw_level = nullptr, *kw_fmt = nullptr;
};

State S;

void keep(PyObject **slot, PyObject *value) { Py_XSETREF(*slot, value); }

int make_state() {
    Names &n = S.names;
#define LOGLANTERN_INTERN(N) \
    if (!n.N && !(n.N = PyUnicode_InternFromString(#N))) return -1;
    LOGLANTERN_NAMES(LOGLANTERN_INTERN)
#undef LOGLANTERN_INTERN
    Ref builtins(PyImport_AddModuleRef("builtins"));
    if (!builtins) return -1;
    keep(&S.builtins, Py_NewRef(PyModule_GetDict(builtins.get())));
    keep(&S.empty, PyUnicode_FromString(""));
    keep(&S.default_format, PyUnicode_FromString(text::DEFAULT_FORMAT));
    keep(&S.default_date_format, PyUnicode_FromString(text::DEFAULT_DATE_FORMAT));
    keep(&S.kw_formatter_init, PyTuple_Pack(4, n.fmt, n.datefmt, n.style, n.validate));
    keep(&S.kw_bucket_formatter, PyTuple_Pack(2, n.datefmt, n.style));
    keep(&S.kw_name, PyTuple_Pack(1, n.name));
    keep(&S.kw_stream, PyTuple_Pack(1, n.stream));
    keep(&S.kw_level, PyTuple_Pack(1, n.level));
    keep(&S.kw_fmt, PyTuple_Pack(1, n.fmt));
    bool ok = S.builtins && S.empty && S.default_format && S.default_date_format && S.kw_formatter_init &&
              S.kw_bucket_formatter && S.kw_name && S.kw_stream && S.kw_level && S.kw_fmt;
    return ok ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Calling into Python

// Each native function's context is (module dictionary, class cell): the dictionary is its
// globals, the cell holds the class whose namespace it was made for (None for get_logger), as
// the __class__ cell of a Python method does for super().
PyObject *globals_of(PyObject *func) { return PyTuple_GET_ITEM(pyrt::function_context(func), 0); }

// A global name as Python code in this module reads it: module dictionary, then builtins.
PyObject *load_global(PyObject *func, PyObject *name) {
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(globals_of(func), name, &value);
    if (found == 0) found = PyDict_GetItemRef(S.builtins, name, &value);
    if (found == 0) PyErr_Format(PyExc_NameError, pyrt::text::NAME_NOT_DEFINED, name);
    return found > 0 ? value : nullptr;
}

// super() inside a method of the class held by the function's cell.
PyObject *super_of(PyObject *func, PyObject *self) {
    PyObject *cls = PyCell_GET(PyTuple_GET_ITEM(pyrt::function_context(func), 1));
    if (!cls) {
        PyErr_SetString(PyExc_RuntimeError, text::EMPTY_CLASS_CELL);
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type), cls, self, nullptr);
}

// callable(*positional, **dict(zip(kwnames, keyword values))); `args` holds both, in that order.
PyObject *call(PyObject *callable, std::initializer_list<PyObject *> args, PyObject *kwnames = nullptr) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return PyObject_Vectorcall(callable, args.begin(), args.size() - nkw, kwnames);
}

// self.name(*positional, **keywords), with self first in `args`.
PyObject *call_method(PyObject *name, std::initializer_list<PyObject *> args, PyObject *kwnames = nullptr) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return PyObject_VectorcallMethod(name, args.begin(), args.size() - nkw, kwnames);
}

// Python's `if value:` on a call's result; -1 when the call failed or truth failed.
int truth_of(PyObject *owned) {
    Ref value(owned);
    return value ? PyObject_IsTrue(value.get()) : -1;
}

// The first item of `iterable` that is an instance of `cls` and satisfies `accept`, as a new
// reference; nullptr without an error when there is none.
template <class Accept>
PyObject *find_instance(PyObject *iterable, PyObject *cls, Accept accept) {
    Ref it(PyObject_GetIter(iterable));
    if (!it) return nullptr;
    while (Ref item{PyIter_Next(it.get())}) {
        int is = PyObject_IsInstance(item.get(), cls);
        if (is > 0) is = accept(item.get());
        if (is < 0) return nullptr;
        if (is) return item.release();
    }
    return nullptr;
}

// Arguments of the methods below: args[0] is self, bound like any other parameter.
#define LOGLANTERN_BIND(N)                                                           \
    PyObject *v[N];                                                                  \
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr; \
    PyObject *self = v[0];

// ---------------------------------------------------------------------------------------------
// ColoredFormatter

PyObject *formatter_init(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    LOGLANTERN_BIND(5)
    PyObject *fmt = v[1], *datefmt = v[2], *style = v[3], *validate = v[4];
    const Names &n = S.names;
    if (PyObject_SetAttr(self, n.format_str, fmt != Py_None ? fmt : S.default_format) < 0 ||
        PyObject_SetAttr(self, n.date_fmt, datefmt != Py_None ? datefmt : S.default_date_format) < 0 ||
        PyObject_SetAttr(self, n.style, style) < 0)
        return nullptr;

    Ref super(super_of(func, self));
    Ref base_init(super ? PyObject_GetAttr(super.get(), n.__init__) : nullptr);
    if (!base_init || !Ref(call(base_init.get(), {fmt, datefmt, style, validate}, S.kw_formatter_init)))
        return nullptr;

    Ref logging(load_global(func, n.logging));
    if (!logging) return nullptr;
    PyObject *const level_names[] = {n.NOTSET, n.DEBUG, n.INFO, n.WARNING, n.ERROR, n.CRITICAL};
    constexpr Py_ssize_t BUCKETS = sizeof level_names / sizeof level_names[0];
    Ref levels(PyTuple_New(BUCKETS));
    if (!levels) return nullptr;
    for (Py_ssize_t i = 0; i < BUCKETS; ++i) {
        PyObject *level = PyObject_GetAttr(logging.get(), level_names[i]);
        if (!level) return nullptr;
        PyTuple_SET_ITEM(levels.get(), i, level);
    }
    Ref formatters(PyTuple_New(BUCKETS));
    if (!formatters) return nullptr;
    for (Py_ssize_t i = 0; i < BUCKETS; ++i) {
        Ref format(PyObject_CallMethodOneArg(self, n._get_format, PyTuple_GET_ITEM(levels.get(), i)));
        Ref formatter_class(format ? PyObject_GetAttr(logging.get(), n.Formatter) : nullptr);
        Ref date_fmt(formatter_class ? PyObject_GetAttr(self, n.date_fmt) : nullptr);
        Ref style_now(date_fmt ? PyObject_GetAttr(self, n.style) : nullptr);
        if (!style_now) return nullptr;
        PyObject *formatter = call(formatter_class.get(), {format.get(), date_fmt.get(), style_now.get()},
                                   S.kw_bucket_formatter);
        if (!formatter) return nullptr;
        PyTuple_SET_ITEM(formatters.get(), i, formatter);
    }
    if (PyObject_SetAttr(self, n._formatters, formatters.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *formatter_get_format(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    LOGLANTERN_BIND(3)
    PyObject *select = v[2];
    const Names &n = S.names;
    Ref level;
    if (PyLong_CheckExact(v[1])) {
        level = Ref::borrow(v[1]);
    } else if (PyNumber_Check(v[1])) {
        if (!(level = Ref(PyNumber_Long(v[1])))) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, text::LEVEL_TYPE_ERROR, "level", "int", Py_TYPE(v[1])->tp_name);
        return nullptr;
    }
    int selected = PyObject_IsTrue(select);
    if (selected < 0) return nullptr;
    PyObject *suffix = selected ? S.ansi_select : S.empty;

    // Bucket order, lowest first: the colour of bucket i + 1 sits at colours[i].
    PyObject *const prefixes[] = {S.ansi_blue, S.ansi_green, S.ansi_yellow, S.ansi_red, S.ansi_bold_red};
    PyObject *const thresholds[] = {n.NOTSET, n.DEBUG, n.INFO, n.WARNING, n.ERROR};
    Ref colours[5];
    for (int i = 0; i < 5; ++i) {
        if (!(colours[i] = Ref(PyUnicode_FromFormat("%U%Um", prefixes[i], suffix)))) return nullptr;
    }

    Ref logging(load_global(func, n.logging));
    if (!logging) return nullptr;
    int bucket = 5;
    for (int i = 0; i < 5; ++i) {
        Ref threshold(PyObject_GetAttr(logging.get(), thresholds[i]));
        int le = threshold ? PyObject_RichCompareBool(level.get(), threshold.get(), Py_LE) : -1;
        if (le < 0) return nullptr;
        if (le) {
            bucket = i;
            break;
        }
    }
    Ref format_str(PyObject_GetAttr(self, n.format_str));
    if (!format_str || bucket == 0) return format_str.release();
    Ref coloured(PyNumber_Add(colours[bucket - 1].get(), format_str.get()));
    return coloured ? PyNumber_Add(coloured.get(), S.ansi_reset) : nullptr;
}

// record.levelno as a signed 32-bit integer.
int levelno_as_int(PyObject *levelno, int *out) {
    Ref value;
    if (PyLong_Check(levelno)) {
        value = Ref::borrow(levelno);
    } else {
        // An object that only knows __index__ is an integer too, so it is taken as well.
        PyNumberMethods *nb = Py_TYPE(levelno)->tp_as_number;
        unaryfunc convert = !nb ? nullptr : nb->nb_int ? nb->nb_int : nb->nb_index;
        if (!convert) {
            PyErr_SetString(PyExc_TypeError, pyrt::text::INTEGER_REQUIRED);
            return -1;
        }
        if (!(value = Ref(convert(levelno)))) return -1;
        if (!PyLong_Check(value.get())) {
            PyErr_Format(PyExc_TypeError, pyrt::text::INT_RETURNED_NON_INT, Py_TYPE(value.get())->tp_name);
            return -1;
        }
    }
    *out = PyLong_AsInt(value.get());
    return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

PyObject *formatter_format(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    LOGLANTERN_BIND(2)
    PyObject *record = v[1];
    Ref formatters(PyObject_GetAttr(self, S.names._formatters));
    Ref levelno(formatters ? PyObject_GetAttr(record, S.names.levelno) : nullptr);
    int n = 0;
    if (!levelno || levelno_as_int(levelno.get(), &n) < 0) return nullptr;
    // Fixed thresholds: the buckets were built once, so they must not follow later changes of
    // the logging constants.
    long bucket = n <= 0 ? 0 : n <= 10 ? 1 : n <= 20 ? 2 : n <= 30 ? 3 : n <= 40 ? 4 : 5;
    Ref index(PyLong_FromLong(bucket));  // a small int: no allocation
    Ref formatter(index ? PyObject_GetItem(formatters.get(), index.get()) : nullptr);
    if (!formatter) return nullptr;
    return call_method(S.names.format, {formatter.get(), record});
}

// ---------------------------------------------------------------------------------------------
// DuplicateWarningFilter

PyObject *filter_init(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    LOGLANTERN_BIND(2)
    PyObject *name = v[1];
    if (pyrt::check_exact_type(name, &PyUnicode_Type, "name", false) < 0) return nullptr;
    Ref super(super_of(func, self));
    Ref base_init(super ? PyObject_GetAttr(super.get(), S.names.__init__) : nullptr);
    if (!base_init || !Ref(call(base_init.get(), {name}, S.kw_name))) return nullptr;
    Ref seen(PySet_New(nullptr));
    if (!seen || PyObject_SetAttr(self, S.names._seen_warnings, seen.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *filter_filter(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    LOGLANTERN_BIND(2)
    PyObject *record = v[1];
    const Names &n = S.names;
    Ref levelno(PyObject_GetAttr(record, n.levelno));
    int other_level = levelno ? PyObject_RichCompareBool(levelno.get(), S.warning_levelno, Py_NE) : -1;
    if (other_level < 0) return nullptr;
    if (other_level) Py_RETURN_TRUE;

    int has_args = truth_of(PyObject_GetAttr(record, n.args));
    if (has_args < 0) return nullptr;
    Ref message;
    if (has_args) {
        message = Ref(PyObject_CallMethodNoArgs(record, n.getMessage));
    } else if (Ref msg{PyObject_GetAttr(record, n.msg)}) {
        message = PyUnicode_CheckExact(msg.get()) ? std::move(msg) : Ref(PyObject_Str(msg.get()));
    }
    if (!message) return nullptr;

    Ref seen(PyObject_GetAttr(self, n._seen_warnings));
    int known = seen ? PySequence_Contains(seen.get(), message.get()) : -1;
    if (known < 0) return nullptr;
    if (known) Py_RETURN_FALSE;
    if (!Ref(PyObject_CallMethodOneArg(seen.get(), n.add, message.get()))) return nullptr;
    Py_RETURN_TRUE;
}

// ---------------------------------------------------------------------------------------------
// get_logger

// Serialises first calls, from the second cache test to the insertion, so that concurrent first
// calls for one name configure it once and attach one handler, not one each. It is re-entrant per
// thread, so code that get_logger calls (a formatter's constructor, a patched getLogger) may call
// get_logger again without deadlock. A waiting thread detaches from the interpreter while it
// blocks, so the holder can always proceed.
class FirstCallLock {
  public:
    FirstCallLock() {
        unsigned long me = PyThread_get_thread_ident();
        if (owner_.load(std::memory_order_acquire) == me) {
            ++depth_;
            return;
        }
        PyMutex_Lock(&mutex_);
        owner_.store(me, std::memory_order_release);
        depth_ = 1;
    }
    ~FirstCallLock() {
        if (--depth_ > 0) return;
        owner_.store(0, std::memory_order_release);
        PyMutex_Unlock(&mutex_);
    }
    FirstCallLock(const FirstCallLock &) = delete;
    FirstCallLock &operator=(const FirstCallLock &) = delete;

    // A fork's child has the forking thread alone: a hold of another thread is gone with it, and
    // what that thread was configuring is configured again by the next first call.
    static void reset_in_child() {
        if (owner_.load(std::memory_order_relaxed) == PyThread_get_thread_ident()) return;
        mutex_ = PyMutex{};
        owner_.store(0, std::memory_order_relaxed);
        depth_ = 0;
    }
    static void hold() { held_ = new (std::nothrow) FirstCallLock; }
    static void release() {
        delete held_;
        held_ = nullptr;
    }

  private:
    static inline thread_local FirstCallLock *held_ = nullptr;
    static inline PyMutex mutex_{};
    static inline std::atomic<unsigned long> owner_{0};
    static inline int depth_ = 0;  // touched by the owner only
};

constexpr win::ForkState first_calls_state{.name = "loglantern.first_calls",
                                           .reset = FirstCallLock::reset_in_child,
                                           .hold = FirstCallLock::hold,
                                           .release = FirstCallLock::release};

// kwargs[key] if present, else fallback() (called only then).
template <class Fallback>
PyObject *keyword_or(PyObject *kwargs, PyObject *key, Fallback fallback) {
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(kwargs, key, &value);
    if (found != 0) return found > 0 ? value : nullptr;
    return fallback();
}

// The stream handler of `logger` on `stream_io`, reused or new, given one DuplicateWarningFilter.
int attach_handler(PyObject *func, PyObject *logging, PyObject *logger, PyObject *stream_io, PyObject *level,
                   PyObject *formatter) {
    const Names &n = S.names;
    Ref handlers(PyObject_GetAttr(logger, n.handlers));
    Ref stream_handler_class(handlers ? PyObject_GetAttr(logging, n.StreamHandler) : nullptr);
    if (!stream_handler_class) return -1;
    Ref handler(find_instance(handlers.get(), stream_handler_class.get(), [&](PyObject *h) {
        Ref stream(PyObject_GetAttr(h, n.stream));
        return stream ? truth_of(PyObject_RichCompare(stream.get(), stream_io, Py_EQ)) : -1;
    }));
    if (PyErr_Occurred()) return -1;
    if (!handler) {
        handler = Ref(call(stream_handler_class.get(), {stream_io}, S.kw_stream));
        if (!handler || !Ref(call_method(n.setLevel, {handler.get(), level}, S.kw_level)) ||
            !Ref(call_method(n.setFormatter, {handler.get(), formatter}, S.kw_fmt)) ||
            !Ref(PyObject_CallMethodOneArg(logger, n.addHandler, handler.get())))
            return -1;
    }
    Ref filter_class(load_global(func, n.DuplicateWarningFilter));
    Ref filters(filter_class ? PyObject_GetAttr(handler.get(), n.filters) : nullptr);
    if (!filters) return -1;
    Ref present(find_instance(filters.get(), filter_class.get(), [](PyObject *) { return 1; }));
    if (present || PyErr_Occurred()) return present ? 0 : -1;
    Ref filter(PyObject_CallNoArgs(filter_class.get()));
    return filter && Ref(PyObject_CallMethodOneArg(handler.get(), n.addFilter, filter.get())) ? 0 : -1;
}

PyObject *configure_logger(PyObject *func, PyObject *name, PyObject *kwargs) {
    const Names &n = S.names;
    Ref level(keyword_or(kwargs, n.level, [&] { return load_global(func, n.LOG_LEVEL); }));
    if (!level) return nullptr;
    Ref stream_io(keyword_or(kwargs, n.stream_io, [&]() -> PyObject * {
        Ref sys(load_global(func, n.sys));
        return sys ? PyObject_GetAttr(sys.get(), n.stdout) : nullptr;
    }));
    if (!stream_io) return nullptr;
    Ref formatter(keyword_or(kwargs, n.formatter, [&]() -> PyObject * {
        Ref cls(load_global(func, n.ColoredFormatter));
        return cls ? PyObject_CallNoArgs(cls.get()) : nullptr;
    }));
    if (!formatter) return nullptr;

    Ref logging(load_global(func, n.logging));
    Ref logger(logging ? PyObject_CallMethodOneArg(logging.get(), n.getLogger, name) : nullptr);
    if (!logger || !Ref(PyObject_CallMethodOneArg(logger.get(), n.setLevel, level.get()))) return nullptr;

    Ref time(load_global(func, n.time));
    Ref gmtime(time ? PyObject_GetAttr(time.get(), n.gmtime) : nullptr);
    Ref formatter_class(gmtime ? PyObject_GetAttr(logging.get(), n.Formatter) : nullptr);
    if (!formatter_class || PyObject_SetAttr(formatter_class.get(), n.converter, gmtime.get()) < 0)
        return nullptr;

    int wants_handler = PyObject_IsTrue(stream_io.get());
    if (wants_handler < 0) return nullptr;
    if (wants_handler &&
        attach_handler(func, logging.get(), logger.get(), stream_io.get(), level.get(), formatter.get()) < 0)
        return nullptr;
    if (PyDict_SetItem(S.logger_cache, name, logger.get()) < 0) return nullptr;
    return logger.release();
}

PyObject *get_logger(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *name = nullptr, *kwargs_raw = nullptr;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, &name, &kwargs_raw) < 0) return nullptr;
    Ref kwargs(kwargs_raw);
    if (pyrt::check_exact_type(name, &PyUnicode_Type, "name", false) < 0) return nullptr;
    PyObject *logger = nullptr;
    if (PyDict_GetItemRef(S.logger_cache, name, &logger) != 0) return logger;
    FirstCallLock lock;
    if (PyDict_GetItemRef(S.logger_cache, name, &logger) != 0) return logger;
    return configure_logger(func, name, kwargs.get());
}

// ---------------------------------------------------------------------------------------------
// Function specs

constexpr const char *formatter_init_names[] = {"self", "fmt", "datefmt", "style", "validate"};
constexpr const char *get_format_names[] = {"self", "level", "select"};
constexpr const char *self_record[] = {"self", "record"};
constexpr const char *filter_init_names[] = {"self", "name"};
constexpr const char *get_logger_names[] = {"name"};

// A function of a class namespace: self is its first ordinary parameter, as in a class statement.
constexpr pyrt::FunctionSpec method(const char *name, const char *qualname, const char *doc,
                                    pyrt::NativeImpl impl, const char *const *names, Py_ssize_t count,
                                    Py_ssize_t required) {
    return {.name = name,
            .qualname = qualname,
            .doc = doc,
            .impl = impl,
            .params = {name, names, count, required, nullptr},
            .is_method = false,
            .binds = true};
}

const pyrt::FunctionSpec formatter_init_spec =
    method("__init__", "ColoredFormatter.__init__", text::FORMATTER_INIT_DOC, formatter_init,
           formatter_init_names, 5, 1);
const pyrt::FunctionSpec get_format_spec =
    method("_get_format", "ColoredFormatter._get_format", text::GET_FORMAT_DOC, formatter_get_format,
           get_format_names, 3, 2);
const pyrt::FunctionSpec format_spec =
    method("format", "ColoredFormatter.format", text::FORMAT_DOC, formatter_format, self_record, 2, 2);
const pyrt::FunctionSpec filter_init_spec =
    method("__init__", "DuplicateWarningFilter.__init__", text::FILTER_INIT_DOC, filter_init,
           filter_init_names, 2, 1);
const pyrt::FunctionSpec filter_spec =
    method("filter", "DuplicateWarningFilter.filter", text::FILTER_DOC, filter_filter, self_record, 2, 2);
const pyrt::FunctionSpec get_logger_spec = {.name = "get_logger",
                                            .qualname = nullptr,
                                            .doc = text::GET_LOGGER_DOC,
                                            .impl = get_logger,
                                            .params = {"get_logger", get_logger_names, 1, 1, "kwargs"},
                                            .is_method = false};

// ---------------------------------------------------------------------------------------------
// The module body

struct MethodDef {
    const pyrt::FunctionSpec *spec;
    Ref defaults;     // nullptr for none
    Ref annotations;  // likewise
};

// A class made from `base` as a class statement makes it, with the given methods in order.
int add_class(PyObject *module, const char *name, PyObject *base, const char *doc,
              std::span<const MethodDef> methods) {
    if (PyErr_Occurred()) return -1;  // a default or annotation could not be made
    Ref module_name(PyUnicode_FromString(FULL_NAME));
    Ref cell(PyCell_New(nullptr));
    Ref context(cell ? PyTuple_Pack(2, PyModule_GetDict(module), cell.get()) : nullptr);
    Ref ns(PyDict_New());
    if (!module_name || !context || !ns) return -1;
    for (const MethodDef &m : methods) {
        Ref f(pyrt::new_function(m.spec, module_name.get(), m.defaults.get(), m.annotations.get(),
                                 context.get()));
        if (!f || PyDict_SetItemString(ns.get(), m.spec->name, f.get()) < 0) return -1;
    }
    Ref bases(PyTuple_Pack(1, base));
    Ref cls(bases ? pyrt::build_class(name, name, module_name.get(), bases.get(), ns.get(), doc) : nullptr);
    if (!cls || PyCell_Set(cell.get(), cls.get()) < 0) return -1;
    return PyModule_AddObjectRef(module, name, cls.get());
}

int loglantern_body(PyObject *module) {
    win::enter_fork_state(&first_calls_state);
    if (make_state() < 0) return -1;
    const Names &n = S.names;

    PyObject *const stdlib[] = {n.logging, n.sys, n.time};
    for (PyObject *m : stdlib) {
        Ref imported(PyImport_Import(m));
        if (!imported || PyModule_AddObjectRef(module, PyUnicode_AsUTF8(m), imported.get()) < 0) return -1;
    }
    Ref logging(PyObject_GetAttr(module, n.logging));
    if (!logging) return -1;

    keep(&S.warning_levelno, PyLong_FromLong(30));
    if (!S.warning_levelno) return -1;
    Ref info(PyObject_GetAttr(logging.get(), n.INFO));
    if (!info || PyModule_AddObjectRef(module, "LOG_LEVEL", info.get()) < 0) return -1;
    keep(&S.logger_cache, PyDict_New());
    if (!S.logger_cache) return -1;

    struct {
        PyObject **slot;
        const char *value;
    } const ansi[] = {
        {&S.ansi_reset, text::ANSI_RESET},   {&S.ansi_bold_red, text::ANSI_BOLD_RED},
        {&S.ansi_red, text::ANSI_RED},       {&S.ansi_green, text::ANSI_GREEN},
        {&S.ansi_yellow, text::ANSI_YELLOW}, {&S.ansi_blue, text::ANSI_BLUE},
        {&S.ansi_select, text::ANSI_SELECT},
    };
    for (const auto &a : ansi) {
        keep(a.slot, PyUnicode_FromString(a.value));
        if (!*a.slot) return -1;
    }

    const MethodDef formatter_methods[] = {
        {&formatter_init_spec, Ref(Py_BuildValue("(OOsO)", Py_None, Py_None, "{", Py_True)), Ref()},
        {&get_format_spec, Ref(Py_BuildValue("(O)", Py_False)), Ref(Py_BuildValue("{ss}", "level", "int"))},
        {&format_spec, Ref(), Ref()},
    };
    Ref formatter_base(PyObject_GetAttr(logging.get(), n.Formatter));
    if (!formatter_base || add_class(module, "ColoredFormatter", formatter_base.get(),
                                     text::COLORED_FORMATTER_DOC, formatter_methods) < 0)
        return -1;

    const MethodDef filter_methods[] = {
        {&filter_init_spec, Ref(Py_BuildValue("(s)", "")), Ref(Py_BuildValue("{ss}", "name", "str"))},
        {&filter_spec, Ref(), Ref(Py_BuildValue("{ssss}", "record", "logging.LogRecord", "return", "bool"))},
    };
    Ref filter_base(PyObject_GetAttr(logging.get(), n.Filter));
    if (!filter_base || add_class(module, "DuplicateWarningFilter", filter_base.get(),
                                  text::DUPLICATE_WARNING_FILTER_DOC, filter_methods) < 0)
        return -1;

    Ref module_name(PyUnicode_FromString(FULL_NAME));
    Ref context(PyTuple_Pack(2, PyModule_GetDict(module), Py_None));
    Ref annotations(Py_BuildValue("{ssss}", "name", "str", "return", "logging.Logger"));
    if (!module_name || !context || !annotations) return -1;
    Ref get_logger_func(
        pyrt::new_function(&get_logger_spec, module_name.get(), nullptr, annotations.get(), context.get()));
    return get_logger_func ? PyModule_AddObjectRef(module, "get_logger", get_logger_func.get()) : -1;
}

}  // namespace

PYRT_MODULE(loglantern, "vorda.backports.loglantern", nullptr, loglantern_body)
