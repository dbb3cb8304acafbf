/*
 * Reports code page 850 as the console's encoding, without querying it.
 */
#include "platform/console_output.h"

console_encoding console_encoding_here() { return console_encoding::code_page_850; }
