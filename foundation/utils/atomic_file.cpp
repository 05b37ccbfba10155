/*
 * Streams a source into a temporary file in pieces of up to 64 KiB and then swaps that file over
 * the destination in one rename. The overload for bytes at hand wraps them in a reader and takes
 * the same path, so both report the same errors.
 */
#include "foundation/utils/atomic_file.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/utils/quote.hpp"
#include "foundation/utils/renameio/renameio.hpp"

namespace foundation::utils {

Error CreateAtomic(std::string_view dest, const ReadFunc& r, const AtomicFileOptions& opts) {
  auto f = renameio::TempFile(opts.TempDir, dest);
  if (!f) return errors::Wrap(f.error(), "failed to create temp file");
  // From here on the pending file's destructor cleans up on every way out.

  if (opts.Mode != 0) {
    // The mask keeps the permission, setuid, setgid and sticky bits and drops file type bits.
    if (Error e = f->Chmod(opts.Mode & 07777)) {
      return errors::Wrap(e, "failed to update mode bits of temp file");
    }
  }

  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = r(buf);
    if (!n) return errors::Wrap(n.error(), "failed to copy source file");
    if (*n == 0) break;
    // The cap keeps a reader that reports more than it was given from making the write run past
    // the buffer.
    auto w = f->Write(std::span<const uint8_t>(buf.data(), std::min(*n, buf.size())));
    if (!w) return errors::Wrap(w.error(), "failed to copy source file");
  }

  if (Error e = f->CloseAtomicallyReplace()) {
    // The file is in place; only making the rename durable failed.
    if (f->Done()) {
      return errors::Wrap(e, "failed to sync directory after renaming temp file to " + Quote(dest));
    }
    return errors::WithMessage(e, "failed to rename temp file to " + Quote(dest));
  }
  return Error();
}

Error CreateAtomic(std::string_view dest, std::span<const uint8_t> data,
                   const AtomicFileOptions& opts) {
  size_t pos = 0;
  return CreateAtomic(
      dest,
      [&](std::span<uint8_t> buf) -> Result<size_t> {
        // pos stays at or below data.size(), so the subtraction cannot wrap. Once all is handed
        // out n is 0, which ends the copy loop.
        size_t n = std::min(buf.size(), data.size() - pos);
        if (n > 0) std::memcpy(buf.data(), data.data() + pos, n);
        pos += n;
        return n;
      },
      opts);
}

}  // namespace foundation::utils
