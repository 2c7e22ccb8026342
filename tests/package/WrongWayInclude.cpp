// Built as code of the image area, which must not see the call-stack writers.
#include "stack/CallStack.h"
