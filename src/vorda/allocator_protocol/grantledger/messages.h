// Every text grantledger shows to Python code, in one place.
#pragma once

namespace grantledger::messages {

// AllocatorProtocol
inline constexpr char PROTOCOL_CONSTRUCTOR[] = "__cinit__";  // binding errors name it
inline constexpr char NOT_INITIALIZED[] = "allocator_protocol not initialized";
inline constexpr char PROTOCOL_REPR[] = "<%U 0x%s>(with_shm=%s, with_lock=%s, size=%llu)";
inline constexpr char PROTOCOL_REPR_UNINITIALIZED[] = "<%U>(Uninitialized)";
inline constexpr char NOT_COPIED[] =
    "the block lies in shared memory that this process inherited through fork and could not copy "
    "(%s): it cannot be used here";

// AllocatorConfigContext
inline constexpr char CONTEXT_DOC[] = "AllocatorConfigContext(dict overrides=None, **kwargs)";
inline constexpr char CONTEXT_PICKLING[] =
    "self.allocator_schematic cannot be converted to a Python object for pickling";
inline constexpr char NOT_BOUND[] = "<%U> not bound!";
// repr: "<AllocatorConfigContext(locked=True, autopage_capacity=1048576)>", the overrides in the
// order they were given.
inline constexpr char CONTEXT_REPR_START[] = "<%U(";
inline constexpr char CONTEXT_REPR_ITEM[] = "%s%S=%R";
inline constexpr char CONTEXT_REPR_END[] = ")>";
// Re-entering an active context would save the overridden values in place of the originals.
inline constexpr char ALREADY_ACTIVE[] = "<%U> is already active!";
inline constexpr char NONE_NOT_ITERABLE[] = "'NoneType' object is not iterable";
inline constexpr char NONE_NOT_SUBSCRIPTABLE[] = "'NoneType' object is not subscriptable";
inline constexpr char NO_ATTRIBUTE[] = "'%.100s' object has no attribute '%U'";
inline constexpr char NOT_A_MAPPING[] = "argument after ** must be a mapping, not %.200s";
inline constexpr char CANNOT_CONVERT[] = "%.1sCannot convert %.200s to %.200s";
// No page can be made with a capacity or an alignment of 0.
inline constexpr char PAGE_VALUE_ZERO[] = "%U must be at least 1";

}  // namespace grantledger::messages
