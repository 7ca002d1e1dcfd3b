// "/hub/discover": the catalogue of public servers with tabs, a text filter
// and categories, the featured-selection tools for staff, and this month's
// donations showcase.
import { useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";

import { DonationDialogSlot } from "../../../ui/slots/billingSlots";
import { Avatar } from "../../../ui/avatar/Avatar";
import { discoveryCaller } from "../api";
import {
  DISCOVERY_TABS,
  cardAction,
  formatCount,
  headerFigures,
  loadCatalogue,
  loadPublicDonations,
  openServerTarget,
  parseCatalogue,
  recommended,
  roublesText,
  setFeatured,
  showcase,
  shownList,
  topDonationMessage,
  type Catalogue,
  type DiscoveryTab,
  type PublicDonation,
  type PublicServer,
} from "../discovery";
import "../../../ui/admin/admin.css";

function dayAndMonth(value: string): string {
  const t = Date.parse(value);
  return Number.isNaN(t) ? "" : new Date(t).toLocaleDateString("ru-RU", { day: "numeric", month: "long" });
}

export function DiscoveryScreen() {
  const navigate = useNavigate();
  const [catalogue, setCatalogue] = useState<Catalogue>(() => parseCatalogue(null));
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [donations, setDonations] = useState<PublicDonation[]>([]);
  const [onlyWithMessages, setOnlyWithMessages] = useState(true);
  const [text, setText] = useState("");
  const [categoryId, setCategoryId] = useState("all");
  const [tab, setTab] = useState<DiscoveryTab>("home");
  const [manualId, setManualId] = useState("");
  const [adding, setAdding] = useState(false);
  const [staffError, setStaffError] = useState("");

  const reload = async () => {
    const result = await loadCatalogue(discoveryCaller);
    setCatalogue(result.catalogue);
    setError(result.error);
    setLoading(false);
  };
  useEffect(() => {
    void reload();
    void loadPublicDonations(discoveryCaller).then(setDonations);
  }, []);

  const feature = async (serverId: string, featured: boolean, manual = false) => {
    setStaffError("");
    const failure = await setFeatured(discoveryCaller, serverId, featured, manual);
    if (failure) setStaffError(failure);
    else await reload();
  };

  const list = shownList(catalogue.items, { text, categoryId, tab }, catalogue.categories);
  const figures = headerFigures(catalogue.items);
  const category = catalogue.categories.find((c) => c.id === categoryId);
  const shown = showcase(donations, onlyWithMessages);
  const staff = catalogue.canManageDirectory;

  const card = (s: PublicServer) => (
    <li key={s.id} className="vl-discovery-card" data-server={s.id}>
      <Avatar url={s.logoUrl} name={s.name} initials={s.name.slice(0, 2).toUpperCase()} className="vl-admin-avatar" />
      <strong>{s.name}</strong>
      <p className="vl-discovery-description">{s.description}</p>
      <p className="vl-admin-hint">
        {s.categoryName}
        {s.featured ? " • Подборка" : ""}
        {s.isMember ? " • Участник" : ""} • {s.accessMode === "application" ? "По заявке" : "Публичный"} • {s.plan} • {s.tag}
      </p>
      <p className="vl-admin-hint">
        Участники {formatCount(s.memberCount)} • Вход {s.isMember ? "Открыт для вас" : "Через каталог"}
      </p>
      <button type="button" name="server-open" onClick={() => navigate(openServerTarget(s))}>
        {cardAction(s)}
      </button>
      {staff ? (
        <button type="button" name="server-feature" onClick={() => feature(s.id, !s.featured)}>
          {s.featured ? "Убрать из подборки" : "В подборку"}
        </button>
      ) : null}
    </li>
  );

  return (
    <main className="vl-discovery" data-screen="discovery">
      <header className="vl-discovery-header">
        <h1>{category ? category.name : "Каталог серверов"}</h1>
        {category ? <p className="vl-admin-hint">{category.description}</p> : null}
        <dl className="vl-discovery-figures">
          <dt>Публичных серверов</dt>
          <dd>{formatCount(figures.servers)}</dd>
          <dt>Участников суммарно</dt>
          <dd>{formatCount(figures.members)}</dd>
          <dt>Подборка площадки</dt>
          <dd>{formatCount(figures.featured)}</dd>
        </dl>
      </header>
      <div className="vl-admin-row">
        {DISCOVERY_TABS.map(([key, label]) => (
          <button key={key} type="button" name={`tab-${key}`} aria-pressed={tab === key} className={tab === key ? "vl-admin-tab is-active" : "vl-admin-tab"} onClick={() => setTab(key)}>
            {label}
          </button>
        ))}
      </div>
      <div className="vl-admin-row">
        <input name="discovery-search" placeholder="Поиск по публичным серверам" value={text} onChange={(e) => setText(e.target.value)} />
        <select name="discovery-category" value={categoryId} onChange={(e) => setCategoryId(e.target.value)}>
          <option value="all">Все категории</option>
          {catalogue.categories.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      </div>
      {staff ? (
        <div className="vl-admin-card-block">
          <h3>Добавить сервер вручную в подборку площадки</h3>
          <div className="vl-admin-row">
            <input name="featured-manual-id" placeholder="UUID сервера" value={manualId} onChange={(e) => setManualId(e.target.value)} />
            <button
              type="button"
              name="featured-manual-add"
              disabled={adding || !manualId.trim()}
              onClick={async () => {
                setAdding(true);
                await feature(manualId, true, true);
                setAdding(false);
              }}
            >
              {adding ? "Добавляем…" : "Добавить в каталог"}
            </button>
          </div>
        </div>
      ) : null}
      {staffError ? <p className="vl-admin-error">{staffError}</p> : null}
      {loading ? <p>Загружаем каталог серверов…</p> : null}
      {error ? (
        <p className="vl-admin-error" data-line="error" data-block="discovery">
          {error}
        </p>
      ) : null}
      {recommended(catalogue.items, tab).length > 0 ? (
        <section>
          <h2>Рекомендуемые серверы</h2>
          <ul className="vl-discovery-grid">{recommended(catalogue.items, tab).map(card)}</ul>
        </section>
      ) : null}
      <section data-list-heading={list.heading}>
        <h2>{list.heading}</h2>
        <p className="vl-admin-hint">{list.hint}</p>
        <p data-server-count>{list.countText}</p>
        {list.servers.length === 0 ? <p>По текущему фильтру серверы не найдены.</p> : null}
        <ul className="vl-discovery-grid" data-server-list>
          {list.servers.map(card)}
        </ul>
      </section>
      <section className="vl-discovery-showcase">
        <h2>Спасибо за поддержку</h2>
        <p className="vl-admin-hint">Донаты сообщества за текущий месяц</p>
        <DonationDialogSlot
          buttonLabel="Поддержать проект"
          title="Поддержать Velmora"
          description="Можно оставить сообщение поддержки, и после подтверждённой оплаты оно появится в витрине месяца."
        />
        <dl className="vl-discovery-figures">
          <dt>За этот месяц</dt>
          <dd>{roublesText(shown.totalMinor)}</dd>
          <dt>Донатов</dt>
          <dd>{shown.count}</dd>
          <dt>С сообщением</dt>
          <dd>{shown.withMessage}</dd>
        </dl>
        <button type="button" name="showcase-toggle" onClick={() => setOnlyWithMessages((v) => !v)}>
          {onlyWithMessages ? "Показывать все" : "Только с сообщениями"}
        </button>
        <div className="vl-admin-card-block">
          <h3>Главный донат месяца</h3>
          {shown.top ? (
            <p>
              {shown.top.nickname} • {roublesText(shown.top.amountMinor)}
            </p>
          ) : null}
          <p>{topDonationMessage(shown.top)}</p>
        </div>
        {shown.row.length === 0 ? (
          <p className="vl-admin-hint">После первого доната здесь появятся карточки поддержки с сообщениями за этот месяц.</p>
        ) : (
          <div className="vl-discovery-row">
            {shown.row.map((d, i) => (
              <div key={`${d.orderId}-${i}`} className="vl-discovery-donation">
                <strong>{d.nickname}</strong> <span className="vl-admin-hint">{dayAndMonth(d.paidAt)}</span>
                <p>{roublesText(d.amountMinor)}</p>
                <p>{d.message}</p>
              </div>
            ))}
          </div>
        )}
      </section>
    </main>
  );
}
