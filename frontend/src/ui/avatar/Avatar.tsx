// An avatar image from the page-wide data-URL cache, or the initials.
import { useEffect, useState } from "react";

import { resolveApiAssetUrl } from "../../service/api/client";
import { AvatarCache, avatarInitials, browserAvatarLoader } from "./avatarCache";

let cache: AvatarCache | null = null;
const avatars = () => (cache ??= new AvatarCache(browserAvatarLoader));

// `className` adds the caller's look to both forms; `initials` replaces the
// computed letters where a screen has its own rule for them; a `size` of
// null leaves the size to the caller's style.
export function Avatar({
  url,
  name,
  nickname = "",
  size = 32,
  className = "",
  initials,
}: {
  url: string;
  name: string;
  nickname?: string;
  size?: number | null;
  className?: string;
  initials?: string;
}) {
  const address = url ? (resolveApiAssetUrl(url) ?? url) : "";
  const [shown, setShown] = useState<string | null>(() => (address ? (avatars().cached(address) ?? null) : null));
  useEffect(() => {
    if (!address) {
      setShown(null);
      return;
    }
    const known = avatars().cached(address);
    if (known !== undefined) {
      setShown(known);
      return;
    }
    let alive = true;
    // While a new address loads, the last image stays; a failed one leaves
    // the initials, never the previous (maybe someone else's) picture.
    void avatars()
      .load(address)
      .then((data) => alive && setShown(data));
    return () => {
      alive = false;
    };
  }, [address]);
  const style = size === null ? undefined : { width: size, height: size };
  return shown ? (
    <img className={`vl-avatar ${className}`.trim()} src={shown} alt="" style={style} />
  ) : (
    <span className={`vl-avatar vl-avatar-initials ${className}`.trim()} style={style}>
      {initials ?? avatarInitials(name, nickname)}
    </span>
  );
}
