// Kernel audit event numbers of the BSM stand-in (the subset that this tree reads or writes).
#pragma once

#define AUE_NULL 0
#define AUE_EXIT 1
#define AUE_FORK 2
#define AUE_OPEN 3
#define AUE_EXEC 7
#define AUE_EXECVE 23
#define AUE_OPEN_R 72
#define AUE_POSIX_SPAWN 43190
