// What the layer's shared library exports.
//
// The layer stands in for the kernel, which a process has once: its registry of handles and named
// objects, its sweep of what dead processes left, its fork handlers and its descriptors must not
// exist once per module. So the extension modules do not carry the layer; they all load one shared
// library of the package (libvorda_platform.so, beside the modules, found through their $ORIGIN
// run path) and call it through the declarations between these two markers. Everything else in
// the library, its own copy of the C++ runtime included, stays hidden, and its calls pass plain
// data only and let no exception out, since each module has a C++ runtime of its own.
//
// The native tests and benchmarks link the same sources as a static library, where the markers
// change nothing.
#pragma once

#define VORDA_PLATFORM_API_BEGIN _Pragma("GCC visibility push(default)")
#define VORDA_PLATFORM_API_END _Pragma("GCC visibility pop")
