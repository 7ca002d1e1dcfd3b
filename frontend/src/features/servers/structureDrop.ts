// A drop in the channel tree: the new order is shown at once, sent to the
// service, and announced to the page only once the service has taken it, so
// that the page's re-reads on the announcement see the new order and do not
// put the old one back. A refused order is replaced by the service's
// structure, read again quietly (its failure is not shown).
import { CATEGORY_ITEM_PREFIX, dropCategory, dropChannel, type CategoryReorderItem, type ChannelReorderItem } from "./reorder";
import type { ServerStructureStore } from "../../service/community/structureStore";

export type StructureDropDeps = {
  store: Pick<ServerStructureStore, "structureOf" | "update" | "reload">;
  reorderChannels: (serverId: string, items: ChannelReorderItem[]) => Promise<unknown>;
  reorderCategories: (serverId: string, items: CategoryReorderItem[]) => Promise<unknown>;
  // Raises the serversChanged page event.
  announce: () => void;
};

export async function dropInStructure(serverId: string, activeId: string, overId: string, after: boolean, deps: StructureDropDeps): Promise<void> {
  const shown = deps.store.structureOf(serverId);
  if (!shown) return;
  let send: (() => Promise<unknown>) | null;
  if (activeId.startsWith(CATEGORY_ITEM_PREFIX)) {
    const result = dropCategory(shown.categories, activeId, overId);
    if (!result) return;
    deps.store.update(serverId, (now) => ({ ...now, categories: result.categories }));
    send = result.items.length > 0 ? () => deps.reorderCategories(serverId, result.items) : null;
  } else {
    const result = dropChannel(shown.channels, shown.categories, activeId, overId, after);
    if (!result) return;
    deps.store.update(serverId, (now) => ({ ...now, channels: result.channels }));
    send = () => deps.reorderChannels(serverId, result.items);
  }
  if (send) {
    try {
      await send();
    } catch {
      await deps.store.reload(serverId, { quiet: true }).catch(() => undefined);
      return;
    }
  }
  deps.announce();
}
