// The text form of the class transformers (part of transformers): the module's code compiled
// from its text with the instance-tracking block written into the text, then given back the line
// numbers of the original text, as the tree transformer would have placed them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace fast::transformers {

// The tracking block for a method whose first parameter is `self_name` (the text the tree
// transformer parses).
std::string tracking_text(const std::string& self_name);

// The instance-table attribute name.
std::string tracker_attribute();

// The builtin name the tracking block calls its recorder by.
const std::string& recorder_name();

// The recorder (made once for the process): a built-in function of one argument that records
// the instance in the table on its class and never raises an Exception.
pybind11::object recorder();

// The code of `text`, transformed as InstanceTrackingInjector transforms its tree, compiled with `filename`; none when the text holds anything this form does not
// follow exactly (then the tree road is taken), also when the text does not compile.
pybind11::object compile_transformed_text(pybind11::object text, pybind11::object filename);

}  // namespace fast::transformers
