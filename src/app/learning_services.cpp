/*
 * Forwards contact access and name loading to the static ContactsLoader functions, passing the
 * source held by the service.
 */
#include "app/learning_services.h"

#include "context/contacts_loader.h"

namespace vocalet {

bool ContactsLoaderService::requestAccess() { return ContactsLoader::requestAccess(*source_); }

std::map<std::string, std::string> ContactsLoaderService::loadContactNames() {
    return ContactsLoader::loadContactNames(*source_);
}

}  // namespace vocalet
