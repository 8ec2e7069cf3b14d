// The parts of tessaly.fast.module_processor. module_processor.cpp is the module body; its part:
//   module_processor_reread.cpp  reading a changed file against the model it replaces
//   module_processor_hidden.cpp  the current models hidden from the program's full collections
//   module_processor_stepped_parse.cpp  a whole text parsed in steps, the lock handed back between
#pragma once

#include "common/py.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_set>

namespace module_processor {
namespace py = pybind11;

// A changed text's tree, built on the tree of the model it replaces: `tree` a new module node
// whose body holds the previous tree's own statements where the text around them did not change,
// and `fresh` the statements parsed anew (in their order in `tree`).
struct Reread {
    py::object tree;
    py::list fresh;
};

// `previous_tree` is the replaced model's tree, as its load transformed it (marked so by
// mark_plain_transform); `lines` is `text` split as the model stores it. Nothing when the text
// must be parsed whole: the previous tree carries no mark, the text holds something that a part
// parsed alone could read otherwise, or the part does not parse on its own (the whole parse then
// gives the user's error as it is).
std::optional<Reread> parse_on_previous(py::handle previous_tree, py::handle text, py::handle lines, py::handle path);

// Whether the text's lines are the tokenizer's: it breaks them at "\n", "\r\n" and "\r" only,
// starts with no byte-order mark and holds no null character.
bool plain_line_breaks(py::handle text);

// The tree of `text` (a module's whole text), parsed in parts with `between` called after each
// but the last (it may let the interpreter lock go); the same tree as one parse gives. Nothing
// when the text must be parsed whole: too short to be worth it, read otherwise in parts, or not
// valid as it stands (the whole parse then gives the user's error).
std::optional<py::object> parse_in_steps(py::handle text, py::handle path, const std::function<void()>& between);

// The transformers over the fresh statements only: the kept ones are already transformed.
py::object transform_fresh(py::object self, const Reread& reread);

// Marks `tree` as transformed by the module's own transformers with frame contexts off, the one
// form a later read may keep statements of.
void mark_plain_transform(py::handle tree);

// Hides a full model from the collector, holding what it hides, until expose_model; false for
// a model hidden already.
bool hide_model(py::handle model);

// Gives a hidden model's objects back to the collector; false when it was not hidden.
bool expose_model(py::handle model);

// Gives back every hidden model not among `current` (the registry's models now).
void expose_all_but(const std::unordered_set<PyObject*>& current);

// How many objects the hidden models hold now.
std::size_t hidden_object_count();

}  // namespace module_processor
