// ByteMap: str or bytes keys to one 8-byte word each, in a byte map of slot capacity 8.
//
//     class ByteMap(_ByteMapBase):
//         def __init__(self, init_capacity=DEFAULT_BYTEMAP_CAPACITY):
//             self._init_header(8, init_capacity)
//         def get(self, key, default=None): ...     # the object set() stored under key
//         def get_addr(self, key) -> int: ...       # the raw word
//         def set(self, key, value): ...            # stores id(value)
//         def set_addr(self, key, value): ...       # stores the unsigned 64-bit value
//         def pop(self, key, default=NO_DEFAULT): ...
//         def contains(self, key: "str | bytes") -> bool: ...
//         def hash(self, key) -> int: ...           # XXH3-64 of the key bytes under self.salt
//         def bytes_keys(self), str_keys(self), values(self): ...   # generators, insertion order
//         def __copy__(self), __deepcopy__(self, memo): ...         # an owning plain ByteMap
//         capacity   # settable: rebuilds the table at that many slots
//         salt       # settable: files every live entry again under the new salt
//
// A str key stands for its UTF-8 bytes, so "k" and b"k" name one entry.
//
// Objects stored with set() are kept alive by the map's record of kept objects (registry.h), one
// per map and shared with every other ByteMap and BoundByteMap of the map, for as long as an
// entry holds the address an object-aware store put there. get(), item access and pop() hand an
// object back only for such a word: a word is never turned into an object unless the object is
// known to be alive.
#pragma once

#include "vorda/bytemap/slotwell/plain_maps.h"

#include <cstdint>

inline constexpr const char BYTE_MAP_OBJECT_SIGNATURE[] = PYRT_OBJECT_SIGNATURE(ByteMap);

namespace slotwell {
extern PyTypeObject ByteMapType;
extern ByteMapTable byte_map_table;
ClassSteps byte_map_steps();  // what the exec step does for the class (module_state.h)
}  // namespace slotwell

// Every text of the class that the plain maps do not share (plain_messages), with those of
// shared_text (status.h).
namespace byte_map_text {
using namespace slotwell::shared_text;

inline constexpr char CLASS_DOC[] = "ByteMap(size_t init_capacity=DEFAULT_BYTEMAP_CAPACITY)";
inline constexpr char GET_DOC[] = "ByteMap.get(self, key, default=None)";
inline constexpr char GET_ADDR_DOC[] = "ByteMap.get_addr(self, key)";
inline constexpr char SET_DOC[] = "ByteMap.set(self, key, value)";
inline constexpr char SET_ADDR_DOC[] = "ByteMap.set_addr(self, key, uintptr_t value)";
inline constexpr char POP_DOC[] = "ByteMap.pop(self, key, default=NO_DEFAULT)";
inline constexpr char CONTAINS_DOC[] = "ByteMap.contains(self, key: str | bytes)";
inline constexpr char CONTAINS_ANNOTATION[] = "str | bytes";
inline constexpr char HASH_DOC[] = "ByteMap.hash(self, key) -> uint64_t";
inline constexpr char BYTES_KEYS_DOC[] = "ByteMap.bytes_keys(self)";
inline constexpr char STR_KEYS_DOC[] = "ByteMap.str_keys(self)";
inline constexpr char VALUES_DOC[] = "ByteMap.values(self)";
inline constexpr char COPY_DOC[] = "ByteMap.__copy__(self)";
inline constexpr char DEEPCOPY_DOC[] = "ByteMap.__deepcopy__(self, memo)";

inline constexpr char EXPECTED_BYTES[] = "expected bytes, %.200s found";
inline constexpr char EXPECTED_STR[] = "expected str, %.200s found";
inline constexpr char INVALID_KEY[] = "Invalid key";
inline constexpr char NOT_FOUND[] = "Not found";
inline constexpr char GET_FAILED[] = "Failed to get from %U, err code: %d";
inline constexpr char CONTAINS_FAILED[] = "Failed to check %U contain, err code: %d";
inline constexpr char HASH_FAILED[] = "slotwell_hash failed with err_code: %d";
inline constexpr char DELETE_REFUSED[] = "__del__";
inline constexpr char REPR[] = "<%U>(size=%llu, occupied=%llu, capacity=%llu)";

// A word that no ByteMap.set wrote may be an integer or the address of a dead object: reading
// an object there would read freed memory.
inline constexpr char NOT_A_STORED_OBJECT[] =
    "the word 0x%llx under this key of %U is not the address of an object stored with set()";
// The core cannot place more live entries than there are slots.
inline constexpr char CAPACITY_BELOW_SIZE[] = "capacity %llu of %U is below its %llu live entries";
// Entries are filed under the salt's hash: a new salt files every live entry again.
inline constexpr char SALT_REFILE_FAILED[] =
    "Failed to file the entries of %U under the new salt, err code: %d";

}  // namespace byte_map_text
