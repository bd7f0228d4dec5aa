// The binding layer in one include.
#pragma once

#include "python_bindings/bridge/borrow.hpp"
#include "python_bindings/bridge/callable.hpp"
#include "python_bindings/bridge/class_def.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/error.hpp"
#include "python_bindings/bridge/gil.hpp"
#include "python_bindings/bridge/instance.hpp"
#include "python_bindings/bridge/module.hpp"
#include "python_bindings/bridge/ndarray.hpp"
#include "python_bindings/bridge/numpy.hpp"
#include "python_bindings/bridge/ref.hpp"
#include "python_bindings/bridge/signature.hpp"
