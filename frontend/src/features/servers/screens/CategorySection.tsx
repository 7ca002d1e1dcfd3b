// One category of the sidebar: its head (a drag handle that folds the
// category), its menu for those who manage channels, and its channel list.
import type { ReactNode } from "react";

import type { useDragSort } from "./useDragSort";

import { categoryEdgeId, categoryItemId, containerDropId } from "../reorder";
import type { Category } from "../../../service/community/serverRecords";

type Props = {
  category: Category;
  channelCount: number;
  // The category's place among the categories, for the drop edge below it.
  index: number;
  collapsed: boolean;
  manage: boolean;
  platformBlocked: boolean;
  drag: ReturnType<typeof useDragSort>;
  menuOpen: boolean;
  toggle: () => void;
  toggleMenu: () => void;
  closeMenu: () => void;
  createChannel: () => void;
  openSettings: () => void;
  remove: () => void;
  // The rows of its channels, or the empty row.
  children: ReactNode;
};

export function CategorySection({ category, index, manage, platformBlocked, drag, ...props }: Props) {
  const isCollapsed = props.collapsed;
  return (
    <section className="vl-category" data-category-id={category.id}>
      <div
        className="vl-category-head"
        role="button"
        tabIndex={0}
        title={isCollapsed ? "Развернуть" : "Свернуть"}
        data-drop-id={categoryItemId(category.id)}
        onClickCapture={drag.clickGuard}
        {...drag.dragProps(categoryItemId(category.id))}
        onClick={props.toggle}
        onKeyDown={(e) => {
          // Keys on the menu button inside belong to that button.
          if (e.target !== e.currentTarget) return;
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            props.toggle();
          }
        }}
      >
        <span>{category.name}</span>
        <span className="vl-category-count">{props.channelCount}</span>
        {manage ? (
          <button
            type="button"
            className="vl-row-menu-button"
            aria-label="Действия с категорией"
            data-menu-owner={`category:${category.id}`}
            onClick={(e) => {
              e.stopPropagation();
              props.toggleMenu();
            }}
          >
            ⋯
          </button>
        ) : null}
      </div>
      {props.menuOpen ? (
        <div className="vl-menu" role="menu" data-menu-owner={`category:${category.id}`}>
          <button
            type="button"
            disabled={platformBlocked}
            title={platformBlocked ? "Создание каналов недоступно, пока сервер заблокирован площадкой" : undefined}
            onClick={() => (props.closeMenu(), props.createChannel())}
          >
            Создать канал
          </button>
          <button type="button" onClick={() => (props.closeMenu(), props.openSettings())}>
            Настройки
          </button>
          <button type="button" onClick={() => (props.closeMenu(), props.remove())}>
            Удалить
          </button>
        </div>
      ) : null}
      {isCollapsed ? null : (
        <ul className="vl-channel-list" data-container={`cat:${category.id}`} data-drop-id={containerDropId(`cat:${category.id}`)}>
          {props.children}
        </ul>
      )}
      {manage ? <div className="vl-category-edge" data-drop-id={categoryEdgeId(index + 1)} /> : null}
    </section>
  );
}
