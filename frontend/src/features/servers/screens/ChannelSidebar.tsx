// The channel sidebar of the open server: the tree of categories and
// channels with unread counts, re-read when the service announces a change.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";

import { CategorySection } from "./CategorySection";
import { CategoryDialog, CreateChannelDialog, DeleteCategoryDialog, DeleteChannelDialog, EditChannelDialog } from "./ChannelDialogs";
import { ChannelRow } from "./ChannelRow";
import { changed, useChannelEdits } from "./useChannelEdits";
import { useDragSort } from "./useDragSort";
import { useMenuDismiss } from "./useMenuDismiss";
import { useChannelManagement } from "./useChannelManagement";
import { useCollapsedCategories } from "./useCollapsedCategories";
import { useServerStructure } from "../../../service/community/useServerStructure";

import { parseMembers } from "../../../service/community/members";
import { writeServerMembers } from "../../../service/community/membersCache";
import { listMembers, reorderCategories, reorderChannels, structureStore } from "../api";
import { unreadStore } from "../../../service/community/pageUnread";
import { categoryEdgeId, CATEGORY_EDGE_PREFIX, CATEGORY_ITEM_PREFIX, CONTAINER_PREFIX, containerDropId } from "../reorder";
import { dropInStructure } from "../structureDrop";
import { buildChannelTree } from "../../../service/community/channelTree";
import type { Channel } from "../../../service/community/serverRecords";
import { channelRowCount } from "../../../service/community/unreadStore";

type Props = { serverId: string; channelId: string | null; platformBlocked: boolean };

// A drag is taken only where it can land: a category among the categories,
// a channel in a list or beside another channel.
const acceptDrop = (activeId: string, overId: string) => {
  const categoryDrag = activeId.startsWith(CATEGORY_ITEM_PREFIX);
  const categoryTarget = overId.startsWith(CATEGORY_ITEM_PREFIX) || overId.startsWith(CATEGORY_EDGE_PREFIX);
  if (categoryDrag) return categoryTarget && overId !== activeId;
  return !categoryTarget && overId !== activeId && (overId.startsWith(CONTAINER_PREFIX) || !overId.includes(":"));
};

export function ChannelSidebar({ serverId, channelId, platformBlocked }: Props) {
  const shared = useServerStructure(serverId);
  const structure = shared.structure;
  const error = shared.failure ? (shared.failure instanceof Error && shared.failure.message) || "Не удалось загрузить каналы" : "";
  const { collapsed, change: setCategoryCollapsed } = useCollapsedCategories(serverId, shared.structure?.categories ?? null);
  const { manage, loading: permissionsLoading, roles } = useChannelManagement(serverId);
  const [categoryMenu, setCategoryMenu] = useState("");
  useMenuDismiss(categoryMenu ? `category:${categoryMenu}` : "", () => setCategoryMenu(""));
  const unread = useSyncExternalStore(unreadStore().subscribe, unreadStore().getSnapshot);
  const structureRef = useRef(structure);
  structureRef.current = structure;
  const treeRef = useRef<HTMLDivElement>(null);
  const edits = useChannelEdits({ serverId, channelId, structureRef, setCategoryCollapsed });

  // The structure itself is followed by the page's layout; the sidebar reads
  // the members for the presence rows (and, above, the rights for managing).
  useEffect(() => {
    let alive = true;
    listMembers(serverId)
      .then((answer) => alive && writeServerMembers(serverId, parseMembers(answer)))
      .catch(() => alive && writeServerMembers(serverId, []));
    return () => {
      alive = false;
    };
  }, [serverId]);

  const tree = useMemo(() => (structure ? buildChannelTree(structure) : null), [structure]);

  const toggle = (categoryId: string) => setCategoryCollapsed(categoryId, "toggle", structureRef.current?.categories ?? []);

  // Drops: categories send only the changed positions, channels the full order.
  const onDrop = useCallback(
    (activeId: string, overId: string, after: boolean) =>
      void dropInStructure(serverId, activeId, overId, after, { store: structureStore(), reorderChannels, reorderCategories, announce: changed }),
    [serverId],
  );

  const drag = useDragSort(treeRef, manage, acceptDrop, onDrop);

  const rows = (channels: Channel[]) =>
    channels.map((c) => (
      <ChannelRow
        key={c.id}
        serverId={serverId}
        channel={c}
        open={c.id === channelId}
        count={channelRowCount(unread, c.id, channelId)}
        manage={manage}
        onEdit={edits.setEditing}
        onDelete={edits.setDeleting}
        drag={drag.dragProps(c.id)}
        clickGuard={drag.clickGuard}
      />
    ));

  const empty = (
    <li className="vl-channel-empty" aria-hidden="true">
      {manage ? "Перетащи канал сюда" : ""}
    </li>
  );
  const headerDisabled = permissionsLoading || platformBlocked;

  return (
    <div className="vl-sidebar-tree" ref={treeRef} data-part="channel-sidebar" data-server-id={serverId} data-dragging={drag.dragging || undefined}>
      {error ? <p className="vl-error">{error}</p> : null}
      {tree ? (
        <>
          <div className="vl-channels-header">
            <span>Каналы</span>
            {/* In the header's own line, so that the tree does not move while it is read again. */}
            {shared.reading > 0 ? (
              <span className="vl-note vl-channels-reading" data-field="structure-reading">
                Загрузка каналов…
              </span>
            ) : null}
            {manage ? (
              <span className="vl-channels-actions">
                <button type="button" name="create-category" title="Создать категорию" disabled={headerDisabled} onClick={() => edits.setCategoryDialog({ category: null })}>
                  ▤
                </button>
                <button type="button" name="create-channel" title="Создать канал" disabled={headerDisabled} onClick={() => edits.setCreateIn({ categoryId: null })}>
                  +
                </button>
              </span>
            ) : null}
          </div>
          <ul className="vl-channel-list" data-container="root" data-drop-id={containerDropId("root")}>
            {tree.root.length > 0 ? rows(tree.root) : empty}
          </ul>
          {manage ? <div className="vl-category-edge" data-drop-id={categoryEdgeId(0)} /> : null}
          {tree.categories.map(({ category, channels }, index) => (
            <CategorySection
              key={category.id}
              category={category}
              channelCount={channels.length}
              index={index}
              collapsed={!!collapsed[category.id]}
              manage={manage}
              platformBlocked={platformBlocked}
              drag={drag}
              menuOpen={categoryMenu === category.id}
              toggle={() => toggle(category.id)}
              toggleMenu={() => setCategoryMenu((m) => (m === category.id ? "" : category.id))}
              closeMenu={() => setCategoryMenu("")}
              createChannel={() => edits.setCreateIn({ categoryId: category.id })}
              openSettings={() => edits.setCategoryDialog({ category })}
              remove={() => edits.setDeletingCategory(category)}
            >
              {channels.length > 0 ? rows(channels) : empty}
            </CategorySection>
          ))}
        </>
      ) : null}
      <CreateChannelDialog
        open={!!edits.createIn}
        serverId={serverId}
        categoryId={edits.createIn?.categoryId ?? null}
        onClose={() => edits.setCreateIn(null)}
        create={edits.create}
      />
      <EditChannelDialog channel={edits.editing} roles={roles} onClose={() => edits.setEditing(null)} save={edits.save} />
      <DeleteChannelDialog channel={edits.deleting} onClose={() => edits.setDeleting(null)} remove={edits.remove} />
      <CategoryDialog
        open={!!edits.categoryDialog}
        category={edits.categoryDialog?.category ?? null}
        serverId={serverId}
        onClose={() => edits.setCategoryDialog(null)}
        save={edits.saveCategory}
      />
      <DeleteCategoryDialog category={edits.deletingCategory} onClose={() => edits.setDeletingCategory(null)} remove={edits.removeCategory} />
    </div>
  );
}
