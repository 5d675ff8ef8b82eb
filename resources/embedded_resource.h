#pragma once

#include <cstddef>
#include <span>

// A file carried inside the executable, found by its numeric id and its type name.
struct EmbeddedResource {
    int id;
    const char* type;
    const unsigned char* data;
    std::size_t size;
};

// The resources of one module: the program's own, or a table that a test builds.
struct CResourceModule {
    std::span<const EmbeddedResource> resources;
};

// The resources built into this program (see veilstrand_embed_resources in CMake).
const CResourceModule& ProgramResources();
