#include "platform/console_output.h"

bool console_uses_code_page_850() { return true; }
