// The publisher rule over a package about to run: every executable image among the manifest's
// files (told by its content, whatever its name) must carry an Authenticode signature by a key the
// rule names, over exactly its bytes. The files are read through the handles the package's hold
// keeps open (upgrade/held_files_win.h), so what is judged is what the upgrader will find.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <string>
#include <vector>

#include "upgrade/held_files_win.h"
#include "wire/authenticode.h"
#include "wire/manifest.h"

namespace mivora {

struct PackagePublisherCheck {
    bool passed = false;
    std::size_t imagesChecked = 0;  // executable images that passed before the answer
    std::string reason;             // the log line of the first refusal ("Upgrader.exe: signed by key ...")
};

// Checks the manifest's files in its order and stops at the first refusal. A listed file this hold
// does not keep is refused unread: nothing vouches that it is the file that was checked.
PackagePublisherCheck CheckHeldPublishers(HCRYPTPROV provider, const Manifest& manifest, const HeldFiles& held,
                                          const std::vector<PublisherPin>& pins);

}  // namespace mivora
