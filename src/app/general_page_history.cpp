/*
 * Clears stored recordings and runs the clear-history hook, where present, then announces the
 * change.
 */
#include "app/general_page_model.h"
#include "history/recording_store.h"

namespace vocalet {

void GeneralPageModel::clearAllHistory() {
    if (store_.recordingStore) store_.recordingStore->clearAll();
    if (store_.onClearHistory) store_.onClearHistory();
    store_.announceChange();
}

}  // namespace vocalet
