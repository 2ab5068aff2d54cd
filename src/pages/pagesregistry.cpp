#include "pagesregistry.h"

#include "chartpage.h"

void register_pages_layer()
{
    GraphTab::register_page_maker();
}
