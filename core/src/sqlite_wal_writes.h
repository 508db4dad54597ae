// The file layer the record store's connections open through: the system's own, except that a write-ahead
// log's writes are gathered and handed to the system in large pieces.
#pragma once

namespace morvel::sqlite {

// The registered name of that layer, or nullptr when it could not be registered (the system's own layer is
// then used unchanged).
const char* wal_gathering_vfs();

}  // namespace morvel::sqlite
