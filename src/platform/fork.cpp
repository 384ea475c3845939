// What a forked child makes of the objects it inherits.
//
// The child's copies of the parent's views still show the parent's memory, and the child's
// descriptors share the parent's holds. Left so, a child that frees, reuses or merely tears down
// what it inherited (as an exiting interpreter does) would write into memory the parent still
// uses. So in the child every inherited view is replaced, at the same address, by a private
// (copy-on-write) mapping of the object: the child may read it and even write it, and nothing it
// writes reaches the parent. A page the child has not written yet may still show what the parent
// writes later; the child must take what it reads there for a snapshot at best. The inherited descriptors are closed (the holds stay the parent's), and the
// inherited records leave the name map, so that the child's own calls by name start afresh.
#include "platform/internal.h"

#include <sys/mman.h>
#include <unistd.h>

namespace win::detail {

void Registry::make_inherited_foreign() {
    for (auto &[base, view] : views) {
        Section *s = view.section;
        if (s->fd < 0 || s->foreign || s->name.empty()) continue;
        const int prot = view.writable ? PROT_READ | PROT_WRITE : PROT_READ;
        // On failure the view stays shared: nothing better can be had here.
        ::mmap(reinterpret_cast<void *>(base), view.length, prot, MAP_PRIVATE | MAP_FIXED, s->fd,
               static_cast<off_t>(view.offset));
    }
    auto make_foreign = [](Section *s) {
        s->foreign = true;
        if (!s->name.empty() && s->fd >= 0) {
            ::close(s->fd);
            s->fd = -1;
        }
    };
    for (auto &[handle, object] : handles) {
        if (object->kind == Kind::mapping) make_foreign(object->section);
    }
    for (auto &[base, view] : views) make_foreign(view.section);
    sections.clear();
}

}  // namespace win::detail
