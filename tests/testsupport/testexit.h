#pragma once

// The exit code of a test program that runs several test classes. Their failure counts add up,
// and the system keeps only the low eight bits of an exit code: 256 failures would pass.
inline int test_exit_code(int failures)
{
    return failures == 0 ? 0 : 1;
}
