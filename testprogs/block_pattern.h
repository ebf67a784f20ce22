// Messages the stand-in agent's spy window answers for the tests, and the
// byte pattern they write and check across the whole shared block.
#pragma once
#include <windows.h>

// wParam is the pattern's seed. Fill answers 1 once the block holds the
// pattern (0: no block); Verify answers 1 when it does, 2 + the offset of
// the first byte that differs, or 0 when there is no block.
const UINT kBlockFill = WM_APP + 2;
const UINT kBlockVerify = WM_APP + 3;
const DWORD kBlockSize = 0xFFFFF;

inline unsigned char blockByte(unsigned seed, DWORD i)
{
    return (unsigned char)(seed * 131u + i * 7u + (i >> 11));
}

inline void fillBlock(unsigned char *block, unsigned seed)
{
    for (DWORD i = 0; i < kBlockSize; ++i)
        block[i] = blockByte(seed, i);
}

// The offset of the first byte that differs from the pattern, or -1.
inline long firstOffPattern(const unsigned char *block, unsigned seed)
{
    for (DWORD i = 0; i < kBlockSize; ++i)
        if (block[i] != blockByte(seed, i))
            return (long)i;
    return -1;
}
