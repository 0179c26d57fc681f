// Code scanner, the tracked model methods (fit, predict, evaluate): their one table and the handlers that
// link a model to the data it is trained, used and evaluated on.
#pragma once

#include "engine/implementations/scanner/code_scanner_support/user_code.h"
#include "host/host.h"

#include <array>

namespace zq::code_scanner {

void handle_model_fit(nb::handle self, nb::handle frame);
void handle_model_predict(nb::handle self, nb::handle frame);
void handle_model_evaluate(nb::handle self, nb::handle frame);

// The model methods the tracer tracks: a call of a method of this name on a
// model (an object with fit and predict) goes to the engine's handler
// method, which the engine binds to the handler function here.
struct TrackedMethod {
    const char *name;     // the method's name
    const char *handler;  // the engine's method that handles its calls
    void (*handle)(nb::handle engine, nb::handle frame);
};
inline constexpr std::array<TrackedMethod, 3> tracked_methods{{
    {tracked_method_names[0], "_handle_model_fit", &handle_model_fit},
    {tracked_method_names[1], "_handle_model_predict", &handle_model_predict},
    {tracked_method_names[2], "_handle_model_evaluate", &handle_model_evaluate},
}};
static_assert(tracked_methods.size() == tracked_method_names.size());

}  // namespace zq::code_scanner
