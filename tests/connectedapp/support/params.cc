// The helpers of params.h are inline.
#include "connectedapp/support/params.h"
