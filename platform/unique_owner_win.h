// One move-only owner for every kind of Win32 handle the launcher holds: kernel objects, find
// handles, WinINet handles, registry keys, CryptoAPI providers, keys and hashes, GDI objects and
// memory DCs, sockets and references to the socket library. The kinds differ only in their empty value and in the call
// that closes them, so a small traits struct per kind says those two things and the owner is written once:
//
//   struct SomeTraits {
//       using Type = ...;                  // the handle type
//       static Type Invalid();             // what an empty owner holds
//       static bool Close(Type handle);    // closes a held handle; false when the close failed
//       static bool IsEmpty(Type handle);  // optional, for kinds with a second empty value
//   };
//
// The owner answers to std::unique_ptr's names (get, release, reset, explicit operator bool), plus
// receive() for the calls that return a new handle through an out-parameter. The kinds live beside
// the code that uses them: handle_win.h, inet_win.h, crypto_win.h, gdi_win.h, socket_win.h.
#pragma once

#include <type_traits>
#include <utility>

namespace mivora {

namespace detail {

template <class Traits, class = void>
struct HasIsEmpty : std::false_type {};
template <class Traits>
struct HasIsEmpty<Traits, std::void_t<decltype(Traits::IsEmpty(std::declval<typename Traits::Type>()))>>
    : std::true_type {};

}  // namespace detail

template <class Traits>
class UniqueOwner {
public:
    using Type = typename Traits::Type;

    UniqueOwner() = default;
    explicit UniqueOwner(Type handle) : m_handle(Adopted(handle)) {}
    ~UniqueOwner() { reset(); }

    UniqueOwner(const UniqueOwner&) = delete;
    UniqueOwner& operator=(const UniqueOwner&) = delete;
    UniqueOwner(UniqueOwner&& other) noexcept : m_handle(other.release()) {}
    UniqueOwner& operator=(UniqueOwner&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    Type get() const { return m_handle; }
    explicit operator bool() const { return !IsEmpty(m_handle); }

    // Gives the handle up without closing it.
    Type release() { return std::exchange(m_handle, Traits::Invalid()); }

    // Takes `handle` and closes the one held before, if any. Answers whether that close succeeded
    // (true when nothing was held): closing an open FTP file, for one, reads the server's final reply.
    bool reset(Type handle = Traits::Invalid()) {
        const Type old = std::exchange(m_handle, Adopted(handle));
        return IsEmpty(old) || Traits::Close(old);
    }

    // For the out-parameter of the call that makes the handle: closes the old one first.
    Type* receive() {
        reset();
        return &m_handle;
    }

private:
    static bool IsEmpty(Type handle) {
        if constexpr (detail::HasIsEmpty<Traits>::value) {
            return Traits::IsEmpty(handle);
        } else {
            return handle == Traits::Invalid();
        }
    }
    // Every empty value is kept as Invalid(), so get() on an empty owner always gives that one.
    static Type Adopted(Type handle) { return IsEmpty(handle) ? Traits::Invalid() : handle; }

    Type m_handle = Traits::Invalid();
};

}  // namespace mivora
