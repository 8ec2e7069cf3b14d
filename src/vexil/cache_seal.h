// The public C++ header of the cache's seal (tessaly.vexil.cache_seal), for the cache above it:
// the folders and files private to the user, the seal of an entry, the restricted unpickling.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::cache_seal {

// Every folder from base down to folder private to the user (0700, owner checked).
void private_folders(pybind11::object base, pybind11::object folder);

// The contents of a sealed file, none when it is missing or not private to the user;
// ValueError when its seal does not hold.
pybind11::object read_sealed(pybind11::object path, pybind11::object context);

// A sealed file as read, for the cache's own reading: `contents` views its contents, in memory
// that the value owns (they are never copied into a bytes object of their own).
struct SealedFile {
    std::unique_ptr<char[]> bytes;
    std::string_view contents;
};

// read_sealed for a path and context the caller holds as C++ texts already.
std::optional<SealedFile> read_sealed_file(const std::string& path, const std::string& context);

// The contents of a file of ours (a regular file of this user, closed to others), none for
// anything else; opening it never waits.
std::optional<std::string> read_private_file(pybind11::object path);

// Seals the contents and writes the file atomically; writes a file atomically, private (0600).
void write_sealed(pybind11::object path, pybind11::object context, pybind11::bytes contents);
void write_private(pybind11::object path, pybind11::bytes contents);

// The CacheUnpickler class (it builds only the engine's own classes, syntax-tree nodes and plain
// data), and data unpickled with it. The module is imported on first use.
pybind11::object unpickler_class();

// The engine class named by module and name, as the unpickler builds it; UnpicklingError for
// any class that is not the engine's own.
pybind11::object entry_class(pybind11::str module, pybind11::str name);
pybind11::object restricted_loads(pybind11::bytes data);

}  // namespace vexil::cache_seal
