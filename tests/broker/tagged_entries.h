#pragma once

#include "broker/chain_cache.h"

namespace kestrive::test {

// A chain-cache file's worth of entries, every blob marked with `tag`: large
// enough that two processes saving it at once overlap on disk.
inline ChainCacheEntries tagged_chain_cache_entries(const QString& tag)
{
    ChainCacheEntries entries;
    for (int i = 0; i < 40; ++i)
        entries[tag + QString::number(i)] = ChainCacheEntry{tag.toUtf8().repeated(4000), 1000.0 + i};
    return entries;
}

} // namespace kestrive::test
