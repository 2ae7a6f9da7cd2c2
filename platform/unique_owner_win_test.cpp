// The one owner of Win32 handles, over real handles of each kind whose closing can be seen from
// outside: a handle is closed exactly when its last owner lets go of it, and never by an owner it
// was moved or released from. Find handles and CryptoAPI handles are not among the kinds: asking
// about one already closed reads freed memory. Those kinds are held by the file check and the
// package check, whose tests run through them.
#include "platform/unique_owner_win.h"

#include <windows.h>
#include <wininet.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "platform/gdi_win.h"
#include "platform/handle_win.h"
#include "platform/inet_win.h"
#include "platform/socket_win.h"

namespace mivora {
namespace {

// Each kind: the owner, a way to make a fresh handle, and a question the system answers only for
// a handle that is still open.
struct EventKind {
    using Owner = UniqueHandle;
    static HANDLE Make() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    static bool IsOpen(HANDLE handle) {
        DWORD flags = 0;
        return GetHandleInformation(handle, &flags) != FALSE;
    }
};

struct FileKind {
    using Owner = UniqueHandle;
    static HANDLE Make() {
        wchar_t folder[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        const std::wstring path = std::wstring(folder) + L"mivora-owner-" + std::to_wstring(GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(++s_count) + L".tmp";
        // Removed by the system when the last handle to it is closed.
        return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    }
    static bool IsOpen(HANDLE handle) { return EventKind::IsOpen(handle); }
    static inline int s_count = 0;
};

struct RegistryKeyKind {
    using Owner = RegistryKey;
    static HKEY Make() {
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key);
        return key;
    }
    static bool IsOpen(HKEY key) {
        DWORD subkeys = 0;
        return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr) == ERROR_SUCCESS;
    }
};

struct InternetKind {
    using Owner = InternetHandle;
    static HINTERNET Make() {
        return InternetOpenW(L"mivora-owner-test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    }
    static bool IsOpen(HINTERNET handle) {
        DWORD type = 0;
        DWORD size = sizeof(type);
        return InternetQueryOptionW(handle, INTERNET_OPTION_HANDLE_TYPE, &type, &size) != FALSE;
    }
};

struct RegionKind {
    using Owner = UniqueOwner<GdiObjectTraits<HRGN>>;
    static HRGN Make() { return CreateRectRgn(0, 0, 4, 4); }
    static bool IsOpen(HRGN region) { return GetObjectType(region) == OBJ_REGION; }
};

struct GdiObjectKind {
    using Owner = GdiObject;
    static HGDIOBJ Make() { return CreateSolidBrush(RGB(1, 2, 3)); }
    static bool IsOpen(HGDIOBJ object) { return GetObjectType(object) == OBJ_BRUSH; }
};

struct MemoryDcKind {
    using Owner = MemoryDc;
    static HDC Make() { return CreateCompatibleDC(nullptr); }
    static bool IsOpen(HDC dc) { return GetObjectType(dc) == OBJ_MEMDC; }
};

struct SocketKind {
    using Owner = UniqueSocket;
    static SOCKET Make() { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
    static bool IsOpen(SOCKET s) {
        int type = 0;
        int size = sizeof(type);
        return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) == 0;
    }
};

template <class Kind>
class UniqueOwnerTest : public ::testing::Test {
protected:
    using Owner = typename Kind::Owner;
    using Type = typename Owner::Type;

    // Sockets need the socket library; every case holds it for its length, which no other kind minds.
    const WinsockStartup m_winsock = StartWinsock();

    // A fresh handle, open as the test starts.
    static Type Fresh() {
        const Type handle = Kind::Make();
        EXPECT_TRUE(Kind::IsOpen(handle)) << "the system made no handle: " << GetLastError();
        return handle;
    }
};

using Kinds = ::testing::Types<EventKind, FileKind, RegistryKeyKind, InternetKind, RegionKind, GdiObjectKind,
                               MemoryDcKind, SocketKind>;
TYPED_TEST_SUITE(UniqueOwnerTest, Kinds);

TYPED_TEST(UniqueOwnerTest, ClosesWhatItHoldsWhenItGoesAway) {
    const auto handle = TestFixture::Fresh();
    {
        typename TestFixture::Owner owner(handle);
        EXPECT_TRUE(owner);
        EXPECT_EQ(owner.get(), handle);
        EXPECT_TRUE(TypeParam::IsOpen(handle));
    }
    EXPECT_FALSE(TypeParam::IsOpen(handle));
}

TYPED_TEST(UniqueOwnerTest, AnEmptyOwnerHoldsNothingAndResetsCleanly) {
    typename TestFixture::Owner owner;
    EXPECT_FALSE(owner);
    EXPECT_TRUE(owner.reset());
    EXPECT_FALSE(owner);
}

TYPED_TEST(UniqueOwnerTest, MovingHandsTheHandleOnWithoutClosingIt) {
    const auto handle = TestFixture::Fresh();
    typename TestFixture::Owner first(handle);
    typename TestFixture::Owner second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), handle);
    EXPECT_TRUE(first.reset());
    EXPECT_TRUE(TypeParam::IsOpen(handle));

    typename TestFixture::Owner third;
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(third.get(), handle);
    EXPECT_TRUE(TypeParam::IsOpen(handle));

    third = std::move(third);
    EXPECT_EQ(third.get(), handle);
    EXPECT_TRUE(TypeParam::IsOpen(handle));

    EXPECT_TRUE(third.reset());
    EXPECT_FALSE(third);
    EXPECT_FALSE(TypeParam::IsOpen(handle));
}

TYPED_TEST(UniqueOwnerTest, MovingOntoAnOwnerClosesWhatItHeld) {
    const auto kept = TestFixture::Fresh();
    const auto replaced = TestFixture::Fresh();
    typename TestFixture::Owner source(kept);
    typename TestFixture::Owner target(replaced);
    target = std::move(source);
    EXPECT_FALSE(TypeParam::IsOpen(replaced));
    EXPECT_TRUE(TypeParam::IsOpen(kept));
    EXPECT_EQ(target.get(), kept);
}

TYPED_TEST(UniqueOwnerTest, ReleaseGivesTheHandleUpOpen) {
    const auto handle = TestFixture::Fresh();
    typename TestFixture::Owner owner(handle);
    EXPECT_EQ(owner.release(), handle);
    EXPECT_FALSE(owner);
    owner.reset();
    EXPECT_TRUE(TypeParam::IsOpen(handle));
    { typename TestFixture::Owner closer(handle); }
    EXPECT_FALSE(TypeParam::IsOpen(handle));
}

TYPED_TEST(UniqueOwnerTest, ResetClosesTheOldHandleAndTakesTheNew) {
    const auto first = TestFixture::Fresh();
    const auto second = TestFixture::Fresh();
    typename TestFixture::Owner owner(first);
    EXPECT_TRUE(owner.reset(second));
    EXPECT_FALSE(TypeParam::IsOpen(first));
    EXPECT_TRUE(TypeParam::IsOpen(second));
    EXPECT_EQ(owner.get(), second);
    EXPECT_TRUE(owner.reset());
    EXPECT_FALSE(TypeParam::IsOpen(second));
}

TYPED_TEST(UniqueOwnerTest, ReceiveClosesTheOldHandleAndHoldsWhatIsWrittenThere) {
    const auto old = TestFixture::Fresh();
    const auto fresh = TestFixture::Fresh();
    typename TestFixture::Owner owner(old);
    auto* slot = owner.receive();
    EXPECT_FALSE(TypeParam::IsOpen(old));
    EXPECT_FALSE(owner);
    *slot = fresh;
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), fresh);
}

// CreateFile and CreateEvent answer failure differently (INVALID_HANDLE_VALUE, null); a kernel
// handle owner takes both for empty, and an empty owner always gives null.
TEST(UniqueHandleTest, NullAndInvalidHandleValueAreBothEmpty) {
    for (const HANDLE empty : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        UniqueHandle owner(empty);
        EXPECT_FALSE(owner) << empty;
        EXPECT_EQ(owner.get(), nullptr) << empty;
        EXPECT_TRUE(owner.reset(empty)) << empty;
        EXPECT_EQ(owner.get(), nullptr) << empty;
        *owner.receive() = empty;
        EXPECT_FALSE(owner) << empty;
    }
    UniqueHandle missing(CreateFileW(L"C:\\no\\such\\folder\\file.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.get(), nullptr);
}

// FindFirstFileW answers INVALID_HANDLE_VALUE for a folder that is not there.
TEST(FindHandleTest, HoldsAListingAndNotAFailedSearch) {
    WIN32_FIND_DATAW found{};
    FindHandle missing(FindFirstFileW(L"C:\\no\\such\\folder\\*", &found));
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.get(), INVALID_HANDLE_VALUE);

    wchar_t folder[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    FindHandle listing(FindFirstFileW((std::wstring(folder) + L"*").c_str(), &found));
    ASSERT_TRUE(listing);
    EXPECT_TRUE(FindNextFileW(listing.get(), &found) || GetLastError() == ERROR_NO_MORE_FILES);
    EXPECT_TRUE(listing.reset());
    EXPECT_EQ(listing.get(), INVALID_HANDLE_VALUE);
}

// A reference to the socket library is no handle: the library answers only while some reference is
// held, and it is each reference's WSACleanup that counts, once, whoever holds it by then.
TEST(WinsockStartupTest, TheLibraryStaysUntilTheLastReferenceGoes) {
    const auto started = [] {
        const UniqueSocket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (probe) return true;
        EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
        return false;
    };
    ASSERT_FALSE(started()) << "something else in this process holds the socket library";
    {
        WinsockStartup first = StartWinsock();
        WinsockStartup second = StartWinsock();
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        WinsockStartup moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_TRUE(moved);
        EXPECT_TRUE(first.reset());
        EXPECT_TRUE(second.reset());
        EXPECT_FALSE(second);
        EXPECT_TRUE(started()) << "the moved reference still holds the library";
        EXPECT_EQ(moved.release(), true);
        EXPECT_TRUE(started()) << "a released reference is not given back";
        moved.reset(true);  // adopts the released reference again, to give it back on the way out
    }
    EXPECT_FALSE(started());
}

}  // namespace
}  // namespace mivora
