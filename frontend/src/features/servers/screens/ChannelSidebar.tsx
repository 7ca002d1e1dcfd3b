// The channel sidebar of the open server: the tree of categories and
// channels with unread counts, re-read when the service announces a change.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Link, useNavigate } from "react-router-dom";

import { CategoryDialog, CreateChannelDialog, DeleteCategoryDialog, DeleteChannelDialog, EditChannelDialog } from "./ChannelDialogs";
import { useDragSort } from "./useDragSort";
import { useMenuDismiss } from "./useMenuDismiss";
import { useChannelManagement } from "./useChannelManagement";
import { useCollapsedCategories } from "./useCollapsedCategories";
import { useServerStructure } from "./useServerStructure";

import { recordAutoJoinIntent } from "../../layout/autoJoin";
import { defaultChannelRoute } from "../channelTree";
import { isDesktopShell } from "../../layout/shell";
import { writeServerMembers } from "../../members/membersCache";
import { parseMembers } from "../../members/records";
import { ChannelRowsSlot } from "../../voice/screens/ChannelRowsSlot";
import type { PresenceEntry } from "../../voice/presence/presenceList";
import { useOptionalVoice } from "../../voice/VoiceProvider";
import {
  createCategory,
  createChannel,
  deleteCategory,
  deleteChannel,
  editChannel,
  listMembers,
  renameCategory,
  reorderCategories,
  reorderChannels,
  structureStore,
  unreadStore,
} from "../api";
import { categoryEdgeId, categoryItemId, CATEGORY_EDGE_PREFIX, CATEGORY_ITEM_PREFIX, CONTAINER_PREFIX, containerDropId } from "../reorder";
import { dropInStructure } from "../structureDrop";
import { buildChannelTree, rowHint, rowViewable } from "../channelTree";
import { hasBit, Permission, readMask } from "../permissions";
import { parseCategory, parseChannel, type Category, type Channel, type ChannelType, type ServerStructure } from "../records";
import { channelRowCount, unreadBadge } from "../unreadStore";
import { voiceOccupancyText } from "../channelTree";
import { emitPageEvent } from "../../../service/pageEvents";

type Props = { serverId: string; channelId: string | null; platformBlocked: boolean };

const changed = () => emitPageEvent("serversChanged");

const NO_PRESENCE: PresenceEntry[] = [];
const noSubscribe = () => () => undefined;

// "<participants>/<limit>" of a voice row, the participants from the presence feed.
function VoiceOccupancy({ channelId, limit }: { channelId: string; limit: number }) {
  const presence = useOptionalVoice()?.presence ?? null;
  const list = useSyncExternalStore(presence?.subscribe ?? noSubscribe, presence?.getList ?? (() => NO_PRESENCE));
  const count = list.filter((e) => e.channel_id === channelId).length;
  return (
    <span className="vl-channel-limit" data-field="voice-occupancy">
      {voiceOccupancyText(count, limit)}
    </span>
  );
}

const TYPE_MARK: Record<Channel["type"], string> = { text: "#", voice: "♪", stream: "▶" };

type RowProps = {
  serverId: string;
  channel: Channel;
  open: boolean;
  count: number;
  manage: boolean;
  onEdit: (c: Channel) => void;
  onDelete: (c: Channel) => void;
  drag: Record<string, unknown>;
  clickGuard: (e: React.MouseEvent) => void;
};

function ChannelRow(props: RowProps) {
  const { serverId, channel, open, count } = props;
  const [menu, setMenu] = useState(false);
  const menuOwner = `channel:${channel.id}`;
  useMenuDismiss(menu ? menuOwner : "", () => setMenu(false));
  const navigate = useNavigate();
  const viewable = rowViewable(channel);
  const hint = isDesktopShell() ? "" : rowHint(channel);
  const badge = unreadBadge(count);
  const onClick = (event: React.MouseEvent) => {
    if (!viewable) {
      event.preventDefault();
      return;
    }
    if (channel.type === "voice") {
      const mask = channel.effective_permissions === undefined ? null : readMask(channel.effective_permissions);
      if (mask === null || hasBit(mask, Permission.CONNECT)) {
        recordAutoJoinIntent({ serverId, channelId: channel.id, channelName: channel.name }, { session: sessionStorage, events: window });
      }
      if (open) {
        event.preventDefault();
        return;
      }
    }
    event.preventDefault();
    navigate(`/hub/${serverId}/channel/${channel.id}`);
  };
  return (
    <li
      className={`vl-channel-row vl-channel-${channel.type}${open ? " is-open" : ""}${props.manage ? " has-menu" : ""}`}
      data-channel-id={channel.id}
      data-channel-type={channel.type}
      data-drop-id={channel.id}
      onClickCapture={props.clickGuard}
      {...props.drag}
    >
      <Link to={`/hub/${serverId}/channel/${channel.id}`} onClick={onClick} title={hint || undefined} aria-disabled={!viewable} draggable={false}>
        <span className="vl-channel-mark">{viewable ? TYPE_MARK[channel.type] : "⊘"}</span>
        <span className="vl-channel-name">{channel.name}</span>
        {channel.type === "stream" && channel.stream_is_live ? <span className="vl-live-mark">Эфир</span> : null}
        {channel.type === "voice" ? <VoiceOccupancy channelId={channel.id} limit={channel.user_limit} /> : null}
        {badge.kind === "count" ? (
          <span className="vl-badge" data-badge="count" title={badge.title}>
            {badge.text}
          </span>
        ) : badge.kind === "dot" ? (
          <span className="vl-badge vl-badge-dot" data-badge="dot" title={badge.title} />
        ) : null}
      </Link>
      {props.manage ? (
        <button type="button" className="vl-row-menu-button" aria-label="Действия с каналом" data-menu-owner={menuOwner} onClick={() => setMenu((m) => !m)}>
          ⋯
        </button>
      ) : null}
      {menu ? (
        <div className="vl-menu" role="menu" data-menu-owner={menuOwner}>
          <button type="button" onClick={() => (setMenu(false), props.onEdit(channel))}>
            Редактировать
          </button>
          <button type="button" onClick={() => (setMenu(false), props.onDelete(channel))}>
            Удалить
          </button>
        </div>
      ) : null}
      {channel.type === "voice" ? <ChannelRowsSlot serverId={serverId} channelId={channel.id} channelName={channel.name} /> : null}
    </li>
  );
}

export function ChannelSidebar({ serverId, channelId, platformBlocked }: Props) {
  const navigate = useNavigate();
  const shared = useServerStructure(serverId);
  const structure = shared.structure;
  const error = shared.failure ? (shared.failure instanceof Error && shared.failure.message) || "Не удалось загрузить каналы" : "";
  const { collapsed, change: setCategoryCollapsed } = useCollapsedCategories(serverId, shared.structure?.categories ?? null);
  const { manage, loading: permissionsLoading, roles } = useChannelManagement(serverId);
  const [createIn, setCreateIn] = useState<{ categoryId: string | null } | null>(null);
  const [editing, setEditing] = useState<Channel | null>(null);
  const [deleting, setDeleting] = useState<Channel | null>(null);
  const [categoryDialog, setCategoryDialog] = useState<{ category: Category | null } | null>(null);
  const [deletingCategory, setDeletingCategory] = useState<Category | null>(null);
  const [categoryMenu, setCategoryMenu] = useState("");
  useMenuDismiss(categoryMenu ? `category:${categoryMenu}` : "", () => setCategoryMenu(""));
  const unread = useSyncExternalStore(unreadStore().subscribe, unreadStore().getSnapshot);
  const structureRef = useRef(structure);
  structureRef.current = structure;
  const treeRef = useRef<HTMLDivElement>(null);

  // Local changes are shown at once, in the structure every view shares.
  const showLocal = useCallback((change: (s: ServerStructure) => ServerStructure) => structureStore().update(serverId, change), [serverId]);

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

  const accept = useCallback((activeId: string, overId: string) => {
    const categoryDrag = activeId.startsWith(CATEGORY_ITEM_PREFIX);
    const categoryTarget = overId.startsWith(CATEGORY_ITEM_PREFIX) || overId.startsWith(CATEGORY_EDGE_PREFIX);
    if (categoryDrag) return categoryTarget && overId !== activeId;
    return !categoryTarget && overId !== activeId && (overId.startsWith(CONTAINER_PREFIX) || !overId.includes(":"));
  }, []);

  const drag = useDragSort(treeRef, manage, accept, onDrop);

  const create = async (type: ChannelType, name: string, categoryId: string | null) => {
    const answer = parseChannel(await createChannel(serverId, { type, name, category_id: categoryId }));
    if (!answer) throw new Error("Не удалось создать канал");
    showLocal((s) => ({ ...s, channels: [...s.channels.filter((c) => c.id !== answer.id), answer] }));
    setCreateIn(null);
    changed();
    navigate(`/hub/${serverId}/channel/${answer.id}`);
  };

  const save = async (channel: Channel, body: unknown) => {
    const answer = await editChannel(serverId, channel.id, body);
    const merged = parseChannel({ ...channel, ...(answer && typeof answer === "object" ? answer : {}) }) ?? channel;
    showLocal((s) => ({ ...s, channels: s.channels.map((c) => (c.id === channel.id ? merged : c)) }));
    changed();
    setEditing(null);
  };

  const remove = async (channel: Channel) => {
    await deleteChannel(serverId, channel.id);
    if (channel.type === "voice") emitPageEvent("voiceLeave", { serverId, channelId: channel.id });
    const rest = showLocal((s) => ({ ...s, channels: s.channels.filter((c) => c.id !== channel.id) }));
    changed();
    setDeleting(null);
    if (channel.id === channelId && rest) navigate(defaultChannelRoute(rest), { replace: true });
  };

  const saveCategory = async (name: string) => {
    const current = categoryDialog?.category ?? null;
    if (!current) {
      const created = parseCategory(await createCategory(serverId, name));
      if (created) showLocal((s) => ({ ...s, categories: [...s.categories, created].sort((a, b) => a.position - b.position) }));
    } else {
      const answer = await renameCategory(serverId, current.id, name);
      const merged = parseCategory({ ...current, ...(answer && typeof answer === "object" ? answer : {}) }) ?? current;
      showLocal((s) => ({ ...s, categories: s.categories.map((k) => (k.id === current.id ? merged : k)) }));
    }
    changed();
    setCategoryDialog(null);
  };

  const removeCategory = async (category: Category) => {
    await deleteCategory(serverId, category.id);
    setCategoryCollapsed(category.id, false, (structureRef.current?.categories ?? []).filter((k) => k.id !== category.id));
    setDeletingCategory(null);
    changed();
    await structureStore()
      .reload(serverId)
      .catch(() => undefined);
  };

  const rows = (channels: Channel[]) =>
    channels.map((c) => (
      <ChannelRow
        key={c.id}
        serverId={serverId}
        channel={c}
        open={c.id === channelId}
        count={channelRowCount(unread, c.id, channelId)}
        manage={manage}
        onEdit={setEditing}
        onDelete={setDeleting}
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
                <button type="button" name="create-category" title="Создать категорию" disabled={headerDisabled} onClick={() => setCategoryDialog({ category: null })}>
                  ▤
                </button>
                <button type="button" name="create-channel" title="Создать канал" disabled={headerDisabled} onClick={() => setCreateIn({ categoryId: null })}>
                  +
                </button>
              </span>
            ) : null}
          </div>
          <ul className="vl-channel-list" data-container="root" data-drop-id={containerDropId("root")}>
            {tree.root.length > 0 ? rows(tree.root) : empty}
          </ul>
          {manage ? <div className="vl-category-edge" data-drop-id={categoryEdgeId(0)} /> : null}
          {tree.categories.map(({ category, channels }, index) => {
            const isCollapsed = !!collapsed[category.id];
            return (
              <section key={category.id} className="vl-category" data-category-id={category.id}>
                <div
                  className="vl-category-head"
                  role="button"
                  tabIndex={0}
                  title={isCollapsed ? "Развернуть" : "Свернуть"}
                  data-drop-id={categoryItemId(category.id)}
                  onClickCapture={drag.clickGuard}
                  {...drag.dragProps(categoryItemId(category.id))}
                  onClick={() => toggle(category.id)}
                  onKeyDown={(e) => {
                    // Keys on the menu button inside belong to that button.
                    if (e.target !== e.currentTarget) return;
                    if (e.key === "Enter" || e.key === " ") {
                      e.preventDefault();
                      toggle(category.id);
                    }
                  }}
                >
                  <span>{category.name}</span>
                  <span className="vl-category-count">{channels.length}</span>
                  {manage ? (
                    <button
                      type="button"
                      className="vl-row-menu-button"
                      aria-label="Действия с категорией"
                      data-menu-owner={`category:${category.id}`}
                      onClick={(e) => {
                        e.stopPropagation();
                        setCategoryMenu((m) => (m === category.id ? "" : category.id));
                      }}
                    >
                      ⋯
                    </button>
                  ) : null}
                </div>
                {categoryMenu === category.id ? (
                  <div className="vl-menu" role="menu" data-menu-owner={`category:${category.id}`}>
                    <button
                      type="button"
                      disabled={platformBlocked}
                      title={platformBlocked ? "Создание каналов недоступно, пока сервер заблокирован площадкой" : undefined}
                      onClick={() => (setCategoryMenu(""), setCreateIn({ categoryId: category.id }))}
                    >
                      Создать канал
                    </button>
                    <button type="button" onClick={() => (setCategoryMenu(""), setCategoryDialog({ category }))}>
                      Настройки
                    </button>
                    <button type="button" onClick={() => (setCategoryMenu(""), setDeletingCategory(category))}>
                      Удалить
                    </button>
                  </div>
                ) : null}
                {isCollapsed ? null : (
                  <ul className="vl-channel-list" data-container={`cat:${category.id}`} data-drop-id={containerDropId(`cat:${category.id}`)}>
                    {channels.length > 0 ? rows(channels) : empty}
                  </ul>
                )}
                {manage ? <div className="vl-category-edge" data-drop-id={categoryEdgeId(index + 1)} /> : null}
              </section>
            );
          })}
        </>
      ) : null}
      <CreateChannelDialog
        open={!!createIn}
        serverId={serverId}
        categoryId={createIn?.categoryId ?? null}
        onClose={() => setCreateIn(null)}
        create={create}
      />
      <EditChannelDialog channel={editing} roles={roles} onClose={() => setEditing(null)} save={save} />
      <DeleteChannelDialog channel={deleting} onClose={() => setDeleting(null)} remove={remove} />
      <CategoryDialog
        open={!!categoryDialog}
        category={categoryDialog?.category ?? null}
        serverId={serverId}
        onClose={() => setCategoryDialog(null)}
        save={saveCategory}
      />
      <DeleteCategoryDialog category={deletingCategory} onClose={() => setDeletingCategory(null)} remove={removeCategory} />
    </div>
  );
}
