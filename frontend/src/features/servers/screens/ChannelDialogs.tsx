// The dialogs of the channel sidebar: create, edit and delete a channel;
// create, rename and delete a category.
import { useEffect, useRef, useState, type FormEvent } from "react";

import { BITRATE_CHOICES_KBPS, channelEditBody, initialEditForm, typedUserLimit, USER_LIMIT_WHEN_LIMITED, type ChannelEditForm } from "../channelEdit";
import { categoryErrors, channelErrors } from "../dialogErrors";
import { CHANNEL_NAME_MAX, sanitizeChannelName } from "../sanitizeChannelName";
import { EVERYONE_ROLE, type Category, type Channel, type ChannelType, type Role } from "../../../service/community/serverRecords";
import { Dialog } from "../../../ui/dialog/Dialog";

type Run = (work: () => Promise<void>) => Promise<void>;

// Busy and error state of one dialog.
function useDialogWork(open: boolean) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => {
    if (open) setError("");
  }, [open]);
  const run: Run = async (work) => {
    setBusy(true);
    setError("");
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}

const PLACEHOLDERS: Record<ChannelType, string> = { text: "например: правила", voice: "например: Переговорная", stream: "например: Главная трансляция" };
const TYPE_LABELS: Record<ChannelType, string> = { text: "Текстовый", voice: "Голосовой", stream: "Стрим" };

export function CreateChannelDialog(props: {
  open: boolean;
  serverId: string;
  categoryId: string | null;
  onClose: () => void;
  create: (type: ChannelType, name: string, categoryId: string | null) => Promise<void>;
}) {
  const [type, setType] = useState<ChannelType>("text");
  const [name, setName] = useState("");
  const work = useDialogWork(props.open);
  useEffect(() => {
    if (props.open) {
      setType("text");
      setName("");
    }
  }, [props.open]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    // A closing dialog (still drawn while it fades) sends nothing more.
    if (!props.open || work.busy) return;
    if (!props.serverId) return work.setError("Не выбран сервер");
    const clean = sanitizeChannelName(name);
    if (!clean) return work.setError("Название канала обязательно (после форматирования оно не должно быть пустым)");
    void work.run(async () => {
      try {
        await props.create(type, clean, props.categoryId);
      } catch (err) {
        work.setError(channelErrors.create(err));
      }
    });
  };
  return (
    <Dialog open={props.open} title="Создать канал" subtitle="Выбери тип и задай имя." name="create-channel" onClose={props.onClose}>
      <form className="vl-form" onSubmit={submit}>
        <div className="vl-type-choice">
          {(Object.keys(TYPE_LABELS) as ChannelType[]).map((t) => (
            <label key={t}>
              <input type="radio" name="channel_type" value={t} checked={type === t} onChange={() => setType(t)} />
              {TYPE_LABELS[t]}
            </label>
          ))}
        </div>
        <input name="channel_name" value={name} maxLength={CHANNEL_NAME_MAX} placeholder={PLACEHOLDERS[type]} onChange={(e) => setName(e.target.value)} />
        {work.error ? <p className="vl-error">{work.error}</p> : null}
        <button type="submit" className="vl-button-primary" disabled={work.busy}>
          Создать
        </button>
      </form>
    </Dialog>
  );
}

export function EditChannelDialog(props: {
  channel: Channel | null;
  roles: Role[] | null;
  onClose: () => void;
  save: (channel: Channel, body: unknown) => Promise<void>;
}) {
  const { channel, roles } = props;
  const open = !!channel;
  const [form, setForm] = useState<ChannelEditForm | null>(null);
  // The limit as typed; it counts at submit too, not only when the field is left.
  const [limitTyped, setLimitTyped] = useState<string | null>(null);
  const work = useDialogWork(open);
  const rolesRef = useRef(roles);
  rolesRef.current = roles;
  useEffect(() => {
    if (channel) setForm(initialEditForm(channel, rolesRef.current ?? []));
    setLimitTyped(null);
  }, [channel]);
  // Roles that arrive while the dialog is open start only the access list;
  // what was typed meanwhile stays.
  useEffect(() => {
    if (channel && roles) setForm((f) => (f ? { ...f, selectedRoleIds: initialEditForm(channel, roles).selectedRoleIds } : f));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [roles]);
  const typedLimit = (f: ChannelEditForm) => (f.userLimit === null || limitTyped === null ? f.userLimit : typedUserLimit(limitTyped, f.userLimit));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!channel || !form) return;
    const outcome = channelEditBody(channel, { ...form, userLimit: typedLimit(form) }, roles);
    if (!outcome.ok) return work.setError(outcome.error);
    void work.run(async () => {
      try {
        await props.save(channel, outcome.body);
      } catch (err) {
        work.setError(channelErrors.edit(err));
      }
    });
  };
  const toggleRole = (id: string) =>
    setForm((f) => (f ? { ...f, selectedRoleIds: f.selectedRoleIds.includes(id) ? f.selectedRoleIds.filter((x) => x !== id) : [...f.selectedRoleIds, id] } : f));
  return (
    <Dialog open={open} title="Настройки канала" subtitle="Изменения будут сохранены на сервере." name="edit-channel" onClose={props.onClose}>
      {form && channel ? (
        <form className="vl-form" onSubmit={submit}>
          <label>
            Название
            <input name="channel_name" value={form.name} maxLength={CHANNEL_NAME_MAX} onChange={(e) => setForm({ ...form, name: e.target.value })} />
          </label>
          <label>
            Описание
            <input name="channel_description" value={form.description} placeholder="Коротко: для чего этот канал" onChange={(e) => setForm({ ...form, description: e.target.value })} />
          </label>
          {channel.type === "voice" ? (
            <>
              <div className="vl-bitrate-choice">
                {BITRATE_CHOICES_KBPS.map((k) => (
                  <label key={k}>
                    <input type="radio" name="bitrate" checked={form.bitrateKbps === k} onChange={() => setForm({ ...form, bitrateKbps: k })} />
                    {k} kbps
                  </label>
                ))}
              </div>
              <label className="vl-check">
                <input
                  type="checkbox"
                  name="unlimited"
                  checked={form.userLimit === null}
                  onChange={(e) => {
                    setLimitTyped(null);
                    setForm({ ...form, userLimit: e.target.checked ? null : USER_LIMIT_WHEN_LIMITED });
                  }}
                />
                ∞ Без лимита
              </label>
              {form.userLimit !== null ? (
                <input
                  name="user_limit"
                  inputMode="numeric"
                  value={limitTyped ?? String(form.userLimit)}
                  onChange={(e) => setLimitTyped(e.target.value)}
                  onBlur={() => {
                    setForm({ ...form, userLimit: typedLimit(form) });
                    setLimitTyped(null);
                  }}
                />
              ) : null}
            </>
          ) : null}
          {roles ? (
            <div className="vl-role-access">
              <div>Кому доступен чат</div>
              {roles.map((r) => {
                const on = form.selectedRoleIds.includes(r.id);
                return (
                  <button type="button" key={r.id} data-role-id={r.id} data-role={r.name === EVERYONE_ROLE ? "everyone" : r.name} className={on ? "is-on" : ""} onClick={() => toggleRole(r.id)}>
                    <span style={{ color: r.color || undefined }}>{r.name}</span> {on ? "Есть доступ" : "Доступ закрыт"}
                  </button>
                );
              })}
            </div>
          ) : null}
          {work.error ? <p className="vl-error">{work.error}</p> : null}
          <button type="submit" className="vl-button-primary" name="save-channel" disabled={work.busy}>
            {work.busy ? "Сохраняем..." : "Сохранить"}
          </button>
        </form>
      ) : null}
    </Dialog>
  );
}

const KIND_WORD: Record<ChannelType, string> = { voice: "голосовой", stream: "стрим", text: "текстовый" };

export function DeleteChannelDialog(props: { channel: Channel | null; onClose: () => void; remove: (channel: Channel) => Promise<void> }) {
  const { channel } = props;
  const work = useDialogWork(!!channel);
  return (
    <Dialog open={!!channel} title="Удалить канал?" subtitle="Действие необратимо." name="delete-channel" onClose={props.onClose}>
      {channel ? (
        <>
          <p>
            Удалить {KIND_WORD[channel.type]} канал {channel.name}?
          </p>
          {work.error ? <p className="vl-error">{work.error}</p> : null}
          <button
            type="button"
            className="vl-button-danger"
            disabled={work.busy}
            onClick={() =>
              void work.run(async () => {
                try {
                  await props.remove(channel);
                } catch (err) {
                  work.setError(channelErrors.remove(err));
                }
              })
            }
          >
            {work.busy ? "Удаляем..." : "Удалить"}
          </button>
        </>
      ) : null}
    </Dialog>
  );
}

export function CategoryDialog(props: {
  open: boolean;
  category: Category | null;
  serverId: string;
  onClose: () => void;
  save: (name: string) => Promise<void>;
}) {
  const [name, setName] = useState("");
  const creating = !props.category;
  const work = useDialogWork(props.open);
  useEffect(() => {
    if (props.open) setName(props.category?.name ?? "");
  }, [props.open, props.category]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!props.open || work.busy) return;
    const clean = name.trim();
    if (!props.serverId) return work.setError("Не выбран сервер");
    if (!clean) return work.setError("Название категории обязательно");
    void work.run(async () => {
      try {
        await props.save(clean);
      } catch (err) {
        work.setError(creating ? categoryErrors.create(err) : categoryErrors.rename(err));
      }
    });
  };
  return (
    <Dialog
      open={props.open}
      title={creating ? "Создать категорию" : "Настройки категории"}
      subtitle={creating ? "Категория помогает группировать каналы." : undefined}
      name={creating ? "create-category" : "edit-category"}
      onClose={props.onClose}
    >
      <form className="vl-form" onSubmit={submit}>
        <input name="category_name" value={name} placeholder="например: Текстовые каналы" onChange={(e) => setName(e.target.value)} />
        {work.error ? <p className="vl-error">{work.error}</p> : null}
        <button type="submit" className="vl-button-primary" disabled={work.busy}>
          {creating ? "Создать" : "Сохранить"}
        </button>
      </form>
    </Dialog>
  );
}

export function DeleteCategoryDialog(props: { category: Category | null; onClose: () => void; remove: (category: Category) => Promise<void> }) {
  const { category } = props;
  const work = useDialogWork(!!category);
  return (
    <Dialog open={!!category} title="Удалить категорию?" subtitle="Каналы не удаляются — они перейдут в корень (без категории)." name="delete-category" onClose={props.onClose}>
      {work.error ? <p className="vl-error">{work.error}</p> : null}
      <button
        type="button"
        className="vl-button-danger"
        disabled={work.busy}
        onClick={() =>
          category &&
          void work.run(async () => {
            try {
              await props.remove(category);
            } catch (err) {
              work.setError(categoryErrors.remove(err));
            }
          })
        }
      >
        Удалить
      </button>
    </Dialog>
  );
}
