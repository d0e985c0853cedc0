#pragma once
// Small C++ helpers over GObject: a counted reference that adopts floating references, and
// signal connection of any callable with no exception ever crossing into C.
#include <glib-object.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace porvane::gobj {

// A counted reference to a GObject. Taking a pointer sinks a floating reference, or adds one.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {
    if (p_) g_object_ref_sink(G_OBJECT(p_));
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) g_object_ref(G_OBJECT(p_));
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) g_object_unref(G_OBJECT(p));
  }
  T* get() const { return p_; }
  operator T*() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T>
Ref<T> ref(T* p) {
  return Ref<T>(p);
}

// Reports an exception that reached a C callback; the callback then returns its default value.
inline void report(const char* what) noexcept { std::fprintf(stderr, "porvane: %s\n", what); }

template <class Sig>
struct Trampoline;

template <class R, class... A>
struct Trampoline<R(A...)> {
  using Fn = std::function<R(A...)>;

  static R call(A... a, gpointer data) noexcept {
    try {
      return (*static_cast<Fn*>(data))(a...);
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("unknown exception in a signal handler");
    }
    if constexpr (!std::is_void_v<R>) return R{};
  }
  static void destroy(gpointer data, GClosure*) noexcept { delete static_cast<Fn*>(data); }
};

// Connects a callable with the signal's C signature `Sig` (the instance first, no user data).
// The callable lives as long as the connection.
template <class Sig, class F>
gulong connect(gpointer instance, const char* signal, F f) {
  using T = Trampoline<Sig>;
  return g_signal_connect_data(instance, signal, G_CALLBACK(T::call), new typename T::Fn(std::move(f)),
                               T::destroy, GConnectFlags(0));
}

// Runs a callable once on the main loop at default priority, never inline.
inline void idle_once(std::function<void()> f) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          report(e.what());
        } catch (...) {
          report("unknown exception in an idle callback");
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A repeating or one-shot timer; the callable returns whether to keep running.
inline guint timeout(guint ms, std::function<bool()> f) {
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        try {
          return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        } catch (const std::exception& e) {
          report(e.what());
        } catch (...) {
          report("unknown exception in a timer");
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<bool()>(std::move(f)), [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

}  // namespace porvane::gobj
