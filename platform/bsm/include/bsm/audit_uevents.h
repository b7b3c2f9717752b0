// User-space audit event numbers of the BSM stand-in (the subset that this tree reads or
// writes).
#pragma once

#define AUE_logout 6153
#define AUE_lw_login 6171
#define AUE_lw_logout 6172
#define AUE_auth_user 45023
