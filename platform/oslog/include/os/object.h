// Reference counting of the platform's "os" objects, as far as the unified log's handles need
// it. Handles made by os_log_create live for the whole process here, so both calls only accept
// them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void* os_retain(void* object);
void os_release(void* object);

#ifdef __cplusplus
}
#endif
