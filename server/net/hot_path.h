// Marks the functions that every connection child runs for a small request.
#pragma once

// A forked child has none of the program's code mapped: the first run of each 64 KiB of it
// costs a page fault, which maps that much. The functions of the child's path, spread over
// the program, took a fault each; gathered in one section (.text.hot, which the linker places
// together), they take two or three.
#define RIGWARDEN_CHILD_PATH __attribute__((hot))
