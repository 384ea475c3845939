// The core's status codes as Python exceptions. Each class family states in a table of rules
// which exception every status of its writes and reads becomes; one routine raises what a table
// says. The texts that more than one family shows are kept here, once.
#pragma once

#include "pyrt/pyrt.h"
#include "vorda/bytemap/core/bytemap.h"

#include <climits>
#include <span>

namespace slotwell {

// A status that no core routine returns (they are 0 or negative): the call was refused before it
// reached the core, and its exception is set already. The refusals are those of registry.h: a
// map whose callbacks run, a map one of whose views stores a key, a map inherited through fork
// (not to be changed, or not copied and so not to be read), a wait for another thread's walk
// ended by a signal handler's exception, by the interpreter's end or for want of memory.
inline constexpr int ALREADY_RAISED = 1;

namespace shared_text {
inline constexpr char KEY_TYPE[] = "Key must be str or bytes";
inline constexpr char INVALID_ARGS[] = "Invalid args";
inline constexpr char MAPPING_FULL[] = "Mapping is full";
inline constexpr char VALUE_TOO_LARGE[] = "Value exceeds slot capacity of %llu bytes";
inline constexpr char OUT_OF_MEMORY[] = "Out of memory";
inline constexpr char SET_FAILED[] = "Failed to set to %U, err code: %d";
inline constexpr char POP_FAILED[] = "Failed to pop from %U, err code: %d";
inline constexpr char REPR_UNBOUND[] = "<%U Unbound>";

// The notes that say what caused a fixed message and what to do about it.
inline constexpr char NOTE_UNBOUND[] =
    "this object follows no map: the owner of the map it followed (the object whose constructor "
    "made the map; fork() and rebind() only follow it) is gone and freed the map, or it never had "
    "one. Keep the owner alive while its forks and views are used, or rebind() a view to a live map";
inline constexpr char NOTE_NO_MEMORY[] =
    "the map could not get memory for its table or the key's copy (code -7): the process is out of "
    "memory or, for a map made inside AP_SHARED, /dev/shm has no room left. Free some, or keep the "
    "map on the heap (made outside AP_SHARED)";
}  // namespace shared_text

namespace status {

// How a rule's text becomes the exception.
enum class Form {
    TEXT,           // type(text)
    KEY_ERROR,      // KeyError(key), the key object its only argument; type(text) for a C-string key
    WITH_KEY,       // type(text % key)
    SLOT_CAPACITY,  // type(text % the map's slot capacity, 0 without a map)
    NO_MEMORY,      // type(text), with the OSError of errno as the call left it for its cause
    NAME_AND_CODE,  // type(text % (the object's class name, status)); no text: the subject's failure
    CALL_AND_CODE,  // type(text % (the subject's routine, status))
};

// The rule for status; ANY (last in every table) for every status that no rule before it names.
struct Rule {
    int status;
    Form form;
    PyObject *const *type;
    const char *text;
    const char *note = nullptr;  // added to the exception: its cause and the way out
};
inline constexpr int ANY = INT_MIN;

// What the rules fill their texts with.
struct Subject {
    PyObject *object = nullptr;                  // NAME_AND_CODE: the instance
    PyObject *(*name_of)(PyObject *) = nullptr;  // its class name as its family shows it (new ref)
    PyObject *key = nullptr;                     // the caller's key object; NULL for a C-string key
    const vorda::slotwell_ex_header *map = nullptr;
    const char *failure = nullptr;  // NAME_AND_CODE without a text of its own
    const char *routine = nullptr;  // CALL_AND_CODE
};

// Raises the exception of status's rule (nothing more for ALREADY_RAISED). -1.
[[gnu::cold]] int raise(std::span<const Rule> rules, int status, const Subject &subject);

}  // namespace status

// KeyError(key), with the key object as its only argument.
void raise_key_error(PyObject *key);

// The OSError of err as the cause of the exception being raised, which says why memory could not
// be had (a full /dev/shm, no descriptor, page names held by what this process may not use ...);
// nothing for err 0.
void attach_errno_cause(int err);

}  // namespace slotwell
