#include "pagesregistry.h"

#include "codepage.h"

void register_pages_layer()
{
    register_code_page();
}
