#pragma once
// A module's settings object: one struct per module, made from the
// environment once when the program sets up (T::from_environment()),
// registered with the builder (manage<T>()) and read through the application
// handle.
#include <memory>

#include "framework/application.h"

namespace vornw::framework {

// The settings object T registered with the application. An application that
// registered none (a test's headless application) gets T made from the
// environment on the first call, as the program would make it, and the same
// object on every later call: the environment is read once per application.
template <class T>
std::shared_ptr<const T> settings_of(const App& app) {
  return app.state_or_make<T>([] { return std::make_shared<T>(T::from_environment()); });
}

}  // namespace vornw::framework
