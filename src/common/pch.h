// Precompiled header shared by both libraries.
#pragma once
#include <pybind11/cast.h>
#include "common/type_names.h"
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/functional.h>
#include <string>
#include <vector>
#include <optional>
#include <functional>
