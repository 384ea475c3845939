// forkprobe: a test-only module over the package's list of fork states (win::fork_states).
//
//     states() -> [(name, kind), ...]   every entry, in the order entered (the modules loaded so
//                                       far); kind "taken" (around the fork: a fork waits for
//                                       its holder) or "reset" (made free in the child)
//     hold(i), release(i)           take and give back entry i as its users do, from this thread
//     hold_for(i, seconds)          hold entry i for that long, the GIL let go throughout (a
//                                   fork waits for a "taken" entry with the GIL held)
//     holding() -> bool             whether a hold_for holds its entry now
#include <Python.h>

#include "platform/windows.h"

#include <time.h>

#include <atomic>

namespace {

constexpr size_t most = 256;

const win::ForkState *state_at(PyObject *index) {
    const win::ForkState *all[most];
    const size_t n = win::fork_states(all, most);
    const Py_ssize_t i = PyLong_AsSsize_t(index);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    if (i < 0 || static_cast<size_t>(i) >= n || static_cast<size_t>(i) >= most) {
        PyErr_SetString(PyExc_IndexError, "no such fork state");
        return nullptr;
    }
    return all[i];
}

PyObject *states(PyObject *, PyObject *) {
    const win::ForkState *all[most];
    const size_t n = win::fork_states(all, most);
    PyObject *names = PyList_New(0);
    for (size_t i = 0; names != nullptr && i < n && i < most; ++i) {
        // The layer's own locks, which its handlers take, have neither.
        const bool reset = all[i]->reset != nullptr && all[i]->take == nullptr;
        PyObject *name = Py_BuildValue("(ss)", all[i]->name, reset ? "reset" : "taken");
        if (name == nullptr || PyList_Append(names, name) < 0) Py_CLEAR(names);
        Py_XDECREF(name);
    }
    return names;
}

// Holding may wait for the state's other users: the GIL is let go meanwhile.
template <void (*win::ForkState::*Member)()>
PyObject *call(PyObject *, PyObject *index) {
    const win::ForkState *s = state_at(index);
    if (s == nullptr) return nullptr;
    Py_BEGIN_ALLOW_THREADS;
    (s->*Member)();
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

std::atomic<bool> holding_now{false};

PyObject *hold_for(PyObject *, PyObject *args) {
    PyObject *index;
    double seconds;
    if (!PyArg_ParseTuple(args, "Od", &index, &seconds)) return nullptr;
    const win::ForkState *s = state_at(index);
    if (s == nullptr) return nullptr;
    Py_BEGIN_ALLOW_THREADS;
    s->hold();
    holding_now.store(true);
    const struct timespec pause{static_cast<time_t>(seconds),
                                static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    ::nanosleep(&pause, nullptr);
    holding_now.store(false);
    s->release();
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

PyObject *holding(PyObject *, PyObject *) { return PyBool_FromLong(holding_now.load()); }

PyMethodDef methods[] = {
    {"hold_for", hold_for, METH_VARARGS, nullptr},
    {"holding", holding, METH_NOARGS, nullptr},
    {"states", states, METH_NOARGS, nullptr},
    {"hold", call<&win::ForkState::hold>, METH_O, nullptr},
    {"release", call<&win::ForkState::release>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyModuleDef_Slot slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},  // sentinel
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "forkprobe", nullptr, 0, methods, slots};

}  // namespace

PyMODINIT_FUNC PyInit_forkprobe() { return PyModuleDef_Init(&module); }
