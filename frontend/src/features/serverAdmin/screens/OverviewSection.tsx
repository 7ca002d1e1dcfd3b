// "Обзор": the server's name, tag and description, and its logo.
import { useEffect, useState } from "react";

import { Avatar } from "../../../ui/avatar/Avatar";
import { adminCaller, formWith, serverDetails } from "../api";
import { canvasSurface, decodeImage, prepareLogo } from "../logo";
import type { WindowServer } from "../windowFlows";
import { errorText, Line } from "./common";
import { useObjectUrl } from "./useObjectUrl";
import { text } from "../../../lib/decode";

function toServer(answer: unknown, previous: WindowServer): WindowServer {
  const r = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  return {
    id: text(r.id, previous.id),
    name: text(r.name, previous.name),
    tag: text(r.tag, previous.tag),
    description: text(r.description, previous.description),
    logoUrl: text(r.logo_url, previous.logoUrl),
    ownerId: text(r.owner_id, previous.ownerId),
  };
}

export function OverviewSection({ server, onSaved }: { server: WindowServer; onSaved: (server: WindowServer) => void }) {
  const [name, setName] = useState(server.name);
  const [tag, setTag] = useState(server.tag);
  const [description, setDescription] = useState(server.description);
  const [saving, setSaving] = useState(false);
  const [success, setSuccess] = useState("");
  const [error, setError] = useState("");
  const [preview, showPreview] = useObjectUrl();
  const [logoState, setLogoState] = useState<"" | "preparing" | "uploading">("");
  const [logoError, setLogoError] = useState("");

  const refill = () => {
    setName(server.name);
    setTag(server.tag);
    setDescription(server.description);
    setSuccess("");
    setError("");
  };
  useEffect(refill, [server.id]);

  const save = async () => {
    setSaving(true);
    setSuccess("");
    setError("");
    try {
      const answer = await adminCaller("serverUpdate", {
        params: { serverId: server.id },
        body: { name: name.trim(), tag: tag.trim(), description: description.trim() },
      });
      serverDetails.invalidateServerDetails(server.id);
      onSaved(toServer(answer, server));
      setSuccess("Сохранено");
    } catch (err) {
      setError(errorText(err, "Не удалось сохранить"));
    } finally {
      setSaving(false);
    }
  };

  const chooseLogo = async (file: File | undefined) => {
    if (!file) return;
    setLogoError("");
    setLogoState("preparing");
    let prepared;
    try {
      prepared = await prepareLogo(file, () => decodeImage(file), canvasSurface());
    } catch (err) {
      prepared = { ok: false as const, error: errorText(err, "Не удалось обработать изображение") };
    }
    if (!prepared.ok) {
      setLogoState("");
      setLogoError(prepared.error || "Не удалось обработать изображение");
      return;
    }
    showPreview(prepared.file);
    setLogoState("uploading");
    try {
      await adminCaller("serverLogoUpload", { params: { serverId: server.id }, body: formWith("file", prepared.file, prepared.file.name) });
    } catch (err) {
      // A refused picture is not the logo: the stored one shows again.
      showPreview(null);
      setLogoError(errorText(err, "Не удалось загрузить логотип"));
      setLogoState("");
      return;
    }
    serverDetails.invalidateServerDetails(server.id);
    try {
      onSaved(toServer(await serverDetails.getServerDetails(server.id, { preferSettingsSummary: true }), server));
    } catch {
      // The logo is stored; the preview shows it until the details load again.
    }
    setLogoState("");
  };

  return (
    <section className="vl-admin-section" data-section-body="overview">
      <h2>Профиль сервера</h2>
      <p className="vl-admin-hint">То, что видят участники</p>
      <div className="vl-admin-logo">
        <div className="vl-admin-logo-box">{preview ? <img src={preview} alt="" /> : <Avatar url={server.logoUrl} name={server.name} initials="LOGO" size={null} />}</div>
        <div>
          <label className="vl-admin-button">
            {logoState === "preparing" ? "Обработка…" : logoState === "uploading" ? "Загрузка…" : "Загрузить"}
            <input
              type="file"
              name="logo-file"
              accept="image/png,image/jpeg,image/webp"
              hidden
              disabled={logoState !== ""}
              onChange={(e) => {
                void chooseLogo(e.target.files?.[0]);
                e.target.value = "";
              }}
            />
          </label>
          <p className="vl-admin-hint">512×512 • ≤2MB</p>
          <Line kind="error" block="logo" text={logoError} />
        </div>
      </div>
      <label className="vl-admin-field">
        Название
        <input name="server-name" maxLength={100} placeholder="Название сервера" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="vl-admin-field">
        Тег
        <input name="server-tag" maxLength={16} placeholder="Например: VL" value={tag} onChange={(e) => setTag(e.target.value)} />
      </label>
      <label className="vl-admin-field">
        Описание
        <textarea name="server-description" placeholder="Коротко о сервере" value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <Line kind="success" block="overview" text={success} />
      <Line kind="error" block="overview" text={error} />
      <div className="vl-admin-actions">
        <button type="button" name="overview-reset" onClick={refill}>
          Сбросить
        </button>
        <button type="button" name="overview-save" className="vl-admin-primary" disabled={saving} onClick={save}>
          {saving ? "Сохраняем…" : "Сохранить"}
        </button>
      </div>
    </section>
  );
}
