// The sidebar's channel and category edits: which dialog is open, and what a
// saved dialog sends, shows at once in the shared structure and announces.
import { useCallback, useState, type RefObject } from "react";
import { useNavigate } from "react-router-dom";

import type { useCollapsedCategories } from "./useCollapsedCategories";

import { defaultChannelRoute } from "../../../service/community/channelTree";
import {
  createCategory,
  createChannel,
  deleteCategory,
  deleteChannel,
  editChannel,
  renameCategory,
  structureStore,
} from "../api";
import { parseCategory, parseChannel, type Category, type Channel, type ChannelType, type ServerStructure } from "../../../service/community/serverRecords";
import { emitPageEvent } from "../../../service/pageEvents";

// Tells the other views that the server's structure changed.
const changed = () => emitPageEvent("serversChanged");
export { changed };

type Options = {
  serverId: string;
  channelId: string | null;
  structureRef: RefObject<ServerStructure | null>;
  setCategoryCollapsed: ReturnType<typeof useCollapsedCategories>["change"];
};

export function useChannelEdits({ serverId, channelId, structureRef, setCategoryCollapsed }: Options) {
  const navigate = useNavigate();
  const [createIn, setCreateIn] = useState<{ categoryId: string | null } | null>(null);
  const [editing, setEditing] = useState<Channel | null>(null);
  const [deleting, setDeleting] = useState<Channel | null>(null);
  const [categoryDialog, setCategoryDialog] = useState<{ category: Category | null } | null>(null);
  const [deletingCategory, setDeletingCategory] = useState<Category | null>(null);

  // Local changes are shown at once, in the structure every view shares.
  const showLocal = useCallback((change: (s: ServerStructure) => ServerStructure) => structureStore().update(serverId, change), [serverId]);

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

  return {
    createIn,
    setCreateIn,
    editing,
    setEditing,
    deleting,
    setDeleting,
    categoryDialog,
    setCategoryDialog,
    deletingCategory,
    setDeletingCategory,
    create,
    save,
    remove,
    saveCategory,
    removeCategory,
  };
}
