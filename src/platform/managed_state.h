#pragma once

// One value per type, registered once, reachable through the application handle for the life
// of the process.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeindex>

namespace quorvane::platform {

class ManagedState {
  public:
    // Registers a value of T; a second registration of the same type is refused (false).
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T>
    T& get() const {
        auto found = values_.find(std::type_index(typeid(T)));
        if (found == values_.end()) {
            // A wiring fault: no caller could go on without the state.
            std::fprintf(stderr, "managed state of type %s was never registered\n",
                         typeid(T).name());
            std::abort();
        }
        return *static_cast<T*>(found->second.get());
    }

    template <class T>
    bool has() const {
        return values_.count(std::type_index(typeid(T))) != 0;
    }

  private:
    std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quorvane::platform
