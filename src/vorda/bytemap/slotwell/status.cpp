// The one routine that turns a core status into its family's exception (see status.h).
#include "vorda/bytemap/slotwell/status.h"

#include <cerrno>
#include <cstring>

namespace slotwell {

// KeyError gets a one-element tuple, so a tuple key is shown whole instead of being unpacked into
// several arguments. If packing fails, the packing error is left set instead.
void raise_key_error(PyObject *key) {
    pyrt::Ref args(PyTuple_Pack(1, key));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
}

// Needs an exception already set. It is taken off, given OSError(err, strerror(err)) as its cause,
// and put back. If making the OSError fails, that failure is cleared, so the original exception is
// what remains.
void attach_errno_cause(int err) {
    if (err == 0) return;
    PyObject *exc = PyErr_GetRaisedException();
    if (PyObject *cause = PyObject_CallFunction(PyExc_OSError, "is", err, std::strerror(err)))
        PyException_SetCause(exc, cause);
    else
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

namespace status {

int raise(std::span<const Rule> rules, int status, const Subject &subject) {
    // Read before anything else, so no Python call made while raising can change it first; only
    // the NO_MEMORY form uses it.
    const int err = errno;  // as the call left it
    if (status == ALREADY_RAISED) return -1;
    // The first rule with an equal status wins, otherwise the last rule (the ANY row), so a table
    // must not be empty. For example, status -7 in a table naming only -1 and ANY takes the ANY
    // row.
    const Rule *rule = &rules.back();
    for (const Rule &r : rules) {
        if (r.status == status) {
            rule = &r;
            break;
        }
    }
    PyObject *type = *rule->type;
    switch (rule->form) {
        case Form::TEXT:
            PyErr_SetString(type, rule->text);
            break;
        case Form::KEY_ERROR:
            if (subject.key)
                raise_key_error(subject.key);
            else
                PyErr_SetString(type, rule->text);
            break;
        case Form::WITH_KEY:
            PyErr_Format(type, rule->text, subject.key);
            break;
        case Form::SLOT_CAPACITY:
            PyErr_Format(type, rule->text,
                         static_cast<unsigned long long>(subject.map ? subject.map->slot_capacity : 0));
            break;
        case Form::NO_MEMORY:
            PyErr_SetString(type, rule->text);
            attach_errno_cause(err);
            break;
        case Form::NAME_AND_CODE:
            // If name_of fails, nothing is formatted and its own exception stays set; -1 is
            // returned either way.
            if (pyrt::Ref name{subject.name_of(subject.object)})
                PyErr_Format(type, rule->text ? rule->text : subject.failure, name.get(), status);
            break;
        case Form::CALL_AND_CODE:
            PyErr_Format(type, rule->text, subject.routine, status);
            break;
    }
    if (rule->note) pyrt::add_note("%s", rule->note);
    return -1;
}

}  // namespace status
}  // namespace slotwell
