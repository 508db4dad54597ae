// The file layer the record store's connections open through: the system's own, except that the writes of
// a write-ahead log, and of its database while it keeps one, are gathered and handed over in large pieces.
#pragma once

namespace morvel::sqlite {

// The registered name of that layer, or nullptr when it could not be registered (the system's own layer is
// then used unchanged).
const char* gathering_vfs_name();

}  // namespace morvel::sqlite
