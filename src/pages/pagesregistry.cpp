#include "pagesregistry.h"

void register_pages_layer()
{
}
