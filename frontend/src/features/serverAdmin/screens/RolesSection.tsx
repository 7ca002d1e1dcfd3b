// "Роли": the server's roles with their colours and permission bits; create,
// edit and delete.
import { useEffect, useState } from "react";

import { hasBit } from "../../../service/community/permissions";
import { adminCaller } from "../api";
import { saveRole } from "../flows";
import {
  DEFAULT_ROLE_COLOR,
  PERMISSION_BITS,
  PERMISSION_GROUPS,
  filterRoles,
  isAdminRole,
  isDeletableRole,
  isEveryoneRole,
  isMandatoryBit,
  parseAdminRoles,
  roleColor,
  sortByPosition,
  toggleBit,
  withMandatoryBits,
  type AdminRole,
  type RoleForm,
} from "../roles";
import { Bits } from "../serverWindow";
import { Dialog, Line, SectionPermissionGate, useNotice } from "./common";

export function RolesSection({ serverId, mask, owner }: { serverId: string; mask: bigint; owner: boolean }) {
  const allowed = owner || hasBit(mask, Bits.MANAGE_ROLES);
  const [roles, setRoles] = useState<AdminRole[]>([]);
  const [error, setError] = useState("");
  const [query, setQuery] = useState("");
  const [editing, setEditing] = useState<AdminRole | "new" | null>(null);
  const [deleting, setDeleting] = useState<AdminRole | null>(null);
  const [notice, showNotice] = useNotice();

  const load = async () => {
    setError("");
    try {
      setRoles(parseAdminRoles(await adminCaller("serverRoles", { params: { serverId } })));
    } catch {
      setError("Не удалось загрузить роли");
    }
  };
  useEffect(() => {
    if (allowed) void load();
  }, [serverId, allowed]);

  if (!allowed) return <SectionPermissionGate title="Роли" permission="MANAGE_ROLES" />;
  const shown = filterRoles(roles, query);

  return (
    <section className="vl-admin-section" data-section-body="roles">
      <div className="vl-admin-row">
        <div className="vl-admin-grow">
          <h2>Роли</h2>
          <p className="vl-admin-hint">Создание и редактирование ролей сервера.</p>
        </div>
        <button type="button" name="roles-refresh" onClick={load}>
          Обновить
        </button>
        <button type="button" name="role-create" className="vl-admin-primary" onClick={() => setEditing("new")}>
          Создать роль
        </button>
      </div>
      <input name="roles-search" placeholder="Поиск по названию роли" value={query} onChange={(e) => setQuery(e.target.value)} />
      <Line kind="error" block="roles" text={error} />
      <Line kind="success" block="roles" text={notice} />
      {shown.length === 0 && !error ? <p>Роли не найдены.</p> : null}
      <ul className="vl-admin-list">
        {shown.map((r) => (
          <li key={r.id} className="vl-admin-item" data-role={r.name}>
            <span className="vl-admin-dot" style={{ background: roleColor(r.color) }} />
            <span className="vl-admin-grow">
              <strong>{r.name}</strong>
              <span className="vl-admin-hint"> {r.displaySeparately ? "Выделяется отдельной ролью в участниках" : "Показывается в общем списке участников"}</span>
            </span>
            <button type="button" name="role-edit" onClick={() => setEditing(r)}>
              Редактировать
            </button>
            <button
              type="button"
              name="role-delete"
              disabled={!isDeletableRole(r.name)}
              title={isDeletableRole(r.name) ? undefined : "Эту роль нельзя удалить"}
              onClick={() => setDeleting(r)}
            >
              Удалить
            </button>
          </li>
        ))}
      </ul>
      {editing ? (
        <RoleEditor
          serverId={serverId}
          role={editing === "new" ? null : editing}
          onClose={() => setEditing(null)}
          onSaved={(role, text) => {
            if (!role) void load();
            else setRoles((list) => sortByPosition(editing === "new" ? [...list, role] : list.map((x) => (x.id === role.id ? role : x))));
            showNotice(text);
            setEditing(null);
          }}
        />
      ) : null}
      {deleting ? (
        <RoleDeleteDialog
          serverId={serverId}
          role={deleting}
          onClose={() => setDeleting(null)}
          onDeleted={() => {
            setRoles((list) => list.filter((x) => x.id !== deleting.id));
            showNotice("Роль удалена");
            setDeleting(null);
          }}
        />
      ) : null}
    </section>
  );
}

function RoleEditor({ serverId, role, onClose, onSaved }: { serverId: string; role: AdminRole | null; onClose: () => void; onSaved: (role: AdminRole | null, text: string) => void }) {
  const [initial] = useState<RoleForm>(() => ({
    name: role?.name ?? "",
    color: role?.color || DEFAULT_ROLE_COLOR,
    permissions: withMandatoryBits(role?.permissions ?? 0n),
    displaySeparately: role?.displaySeparately ?? false,
  }));
  const [form, setForm] = useState<RoleForm>(initial);
  const dirty = (Object.keys(form) as Array<keyof RoleForm>).some((key) => form[key] !== initial[key]);
  const [tab, setTab] = useState<"main" | "rights">("main");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const everyone = role ? isEveryoneRole(role.name) : false;
  const admin = role ? isAdminRole(role.name) : false;
  const update = (change: Partial<RoleForm>) => setForm((f) => ({ ...f, ...change }));

  const save = async () => {
    setBusy(true);
    setError("");
    const result = await saveRole(adminCaller, serverId, form, role);
    setBusy(false);
    if (result.ok) onSaved(result.value, result.message);
    else {
      setError(result.error);
      if ("tab" in result) setTab("main");
    }
  };

  return (
    <Dialog
      name="role-editor"
      title={role ? "Редактировать роль" : "Создать роль"}
      text="Заполните название и цвет, затем выберите права."
      onClose={onClose}
      busy={busy}
      dirty={dirty}
    >
      <div className="vl-admin-row">
        <button type="button" name="role-tab-main" aria-pressed={tab === "main"} onClick={() => setTab("main")}>
          Основное
        </button>
        {admin ? null : (
          <button type="button" name="role-tab-rights" aria-pressed={tab === "rights"} onClick={() => setTab("rights")}>
            Права
          </button>
        )}
      </div>
      {tab === "main" ? (
        <div data-role-tab="main">
          <label className="vl-admin-field">
            Название роли{everyone ? " (фиксировано)" : ""}
            <input name="role-name" placeholder="Moderators" readOnly={everyone} value={form.name} onChange={(e) => update({ name: e.target.value })} />
          </label>
          <label className="vl-admin-field">
            Цвет
            <span className="vl-admin-row">
              <input type="color" value={/^#[0-9a-fA-F]{6}$/.test(form.color) ? form.color : DEFAULT_ROLE_COLOR} onChange={(e) => update({ color: e.target.value })} />
              <input name="role-color" value={form.color} onChange={(e) => update({ color: e.target.value })} />
            </span>
            <span className="vl-admin-hint">Формат: #RRGGBB</span>
          </label>
          <label className="vl-admin-switch">
            <input type="checkbox" name="role-separate" checked={form.displaySeparately} onChange={(e) => update({ displaySeparately: e.target.checked })} />
            Показывать в участниках с ролью отдельно от остальных
          </label>
          <p className="vl-admin-hint">Онлайн-участники с этой ролью будут собираться в отдельный блок справа. Если никого в сети нет, блок роли скрывается.</p>
        </div>
      ) : (
        <div data-role-tab="rights">
          {PERMISSION_GROUPS.map((group) => (
            <fieldset key={group}>
              <legend>{group}</legend>
              {PERMISSION_BITS.filter((b) => b.group === group).map((b) => (
                <label key={b.key} className="vl-admin-switch">
                  <input
                    type="checkbox"
                    name={`bit-${b.key}`}
                    checked={hasBit(form.permissions, b.bit)}
                    disabled={isMandatoryBit(b.bit)}
                    onChange={() => update({ permissions: toggleBit(form.permissions, b.bit) })}
                  />
                  {b.label}
                  {isMandatoryBit(b.bit) ? <span className="vl-admin-hint"> Обязательное право для роли</span> : null}
                </label>
              ))}
            </fieldset>
          ))}
          <button type="button" name="role-rights-reset" onClick={() => update({ permissions: 0n })}>
            Сбросить
          </button>
        </div>
      )}
      <Line kind="error" block="role-editor" text={error} />
      <div className="vl-admin-actions">
        <button type="button" disabled={busy} onClick={onClose}>Отмена</button>
        <button type="button" name="role-save" className="vl-admin-primary" disabled={busy} onClick={save}>
          Сохранить
        </button>
      </div>
    </Dialog>
  );
}

function RoleDeleteDialog({ serverId, role, onClose, onDeleted }: { serverId: string; role: AdminRole; onClose: () => void; onDeleted: () => void }) {
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    try {
      await adminCaller("serverRoleDelete", { params: { serverId, roleId: role.id } });
      onDeleted();
    } catch {
      setError("Не удалось удалить роль");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog name="role-delete" title={`Удалить роль: ${role.name}`} text="Роль будет удалена с сервера." onClose={onClose} busy={busy}>
      <Line kind="error" block="role-delete" text={error} />
      <div className="vl-admin-actions">
        <button type="button" disabled={busy} onClick={onClose}>Отмена</button>
        <button type="button" name="role-delete-confirm" className="vl-admin-danger" disabled={busy} onClick={run}>Удалить</button>
      </div>
    </Dialog>
  );
}
