// The page's script: trace's diagram made to be walked through in class. A click or a hover on a row
// tells its full words, time and thread in the panel at the top; a click on an arrow marks the cause
// and what it caused; a click on a fold opens the repeats it stands for; the switch redraws time to
// scale; the arrow keys (or j and k) move row by row. The diagram arrives drawn; this script only
// moves what is already there, by the times and heights each mark carries.
(function () {
    'use strict';

    const svg = document.getElementById('run');
    const info = document.getElementById('info');
    const toScale = document.getElementById('to-scale');
    const items = Array.from(document.querySelectorAll('#items > g'));
    const arrows = Array.from(document.querySelectorAll('#arrows > .a'));
    const top = Number(svg.dataset.top);
    const lanesX = Number(svg.dataset.lanes);
    const laneWidth = Number(svg.dataset.lane);
    const pixelsPerNs = 0.5e-6; // as the picture: half a pixel a millisecond
    const longestStep = 150;
    const markY = 16; // an item's mark, below its top
    const oneLine = 26; // a row of one line, whose height the picture leaves out
    const ns = 'http://www.w3.org/2000/svg';

    const isRow = (g) => g.classList.contains('r');
    const laneNames = new Map();
    document.querySelectorAll('#head .lane').forEach(function (t) {
        laneNames.set(t.dataset.l, t.textContent);
    });
    items.forEach(function (g, i) {
        g.t = Number(g.dataset.t);
        g.h = Number(g.dataset.h || oneLine);
        g.index = i;
        if (isRow(g)) // its lane, from where its mark stands
            g.l = String(Math.round((Number(g.querySelector('circle').getAttribute('cx')) - lanesX - 16) / laneWidth));
    });

    const isShown = (g) => !g.classList.contains('hid');
    const seconds = (t) => (t / 1e9).toFixed(6) + ' s';
    const words = function (g) {
        const label = g.lastElementChild;
        return label ? Array.from(label.childNodes).map((n) => n.textContent).join(' ') : '';
    };

    // The arrow a click meant: the nearest within a few pixels of it, measured along each shown arrow
    // (drawn straight, or bowed within a lane).
    function arrowNear(event) {
        const point = svg.createSVGPoint();
        point.x = event.clientX;
        point.y = event.clientY;
        const p = point.matrixTransform(svg.getScreenCTM().inverse());
        let best = null;
        let bestDistance = 7;
        arrows.forEach(function (a) {
            if (!isShown(a))
                return;
            const [x0, y0, x1, y1] = a.ends;
            const dx = x1 - x0;
            const dy = y1 - y0;
            const along = Math.max(0, Math.min(1, ((p.x - x0) * dx + (p.y - y0) * dy) / Math.max(1, dx * dx + dy * dy)));
            const distance = Math.hypot(x0 + along * dx - p.x, y0 + along * dy - p.y);
            if (distance < bestDistance) {
                best = a;
                bestDistance = distance;
            }
        });
        return best;
    }

    let anchors = [];

    let drawing = true; // false while the first layout only reads what the picture already drew

    function place(g, y) {
        g.y = y;
        if (drawing)
            g.setAttribute('transform', 'translate(0,' + y.toFixed(1).replace(/\.0$/, '') + ')'); // as the picture writes it
    }

    // Down the page in sequence, as the picture: each item below the one before, time to scale
    // within a stretch.
    function sequence(shown) {
        let y = top;
        let previous = null;
        shown.forEach(function (g) {
            if (previous) {
                let step = previous.h;
                if (isRow(previous) && isRow(g))
                    step = Math.max(step, Math.min(longestStep, (g.t - previous.t) * pixelsPerNs));
                y += step;
            }
            place(g, y);
            previous = g;
        });
        return previous ? previous.y + previous.h : y;
    }

    // Time to scale over the whole run; a label that would land on the one above in its lane is
    // hidden (hover or select its row to read it).
    function scaled(shown) {
        const timed = shown.filter((g) => !g.classList.contains('gap') && !g.classList.contains('drop'));
        if (timed.length === 0)
            return top;
        const first = timed[0].t;
        const span = Math.max(1, timed[timed.length - 1].t - first);
        const perNs = Math.max(1600, timed.length * 10) / span;
        const laneBottom = new Map();
        let timeBottom = -Infinity;
        let bottom = top;
        timed.forEach(function (g) {
            const y = top + (g.t - first) * perNs;
            place(g, y);
            const lane = isRow(g) ? g.l : 'fold';
            const crowded = y < (laneBottom.get(lane) ?? -Infinity) || (!isRow(g) && y < timeBottom);
            g.classList.toggle('crowded', crowded);
            if (!crowded)
                laneBottom.set(lane, y + g.h);
            const quiet = y < timeBottom;
            g.classList.toggle('quiet', quiet);
            if (!quiet)
                timeBottom = y + 22;
            bottom = Math.max(bottom, y + g.h);
        });
        return bottom;
    }

    function yOf(t) {
        if (anchors.length === 0)
            return top;
        let lo = 0;
        let hi = anchors.length;
        while (lo < hi) {
            const mid = (lo + hi) >> 1;
            if (anchors[mid][0] < t)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo === anchors.length)
            return anchors[lo - 1][1];
        if (lo === 0 || anchors[lo][0] === t)
            return anchors[lo][1];
        const [t0, y0] = anchors[lo - 1];
        const [t1, y1] = anchors[lo];
        return y0 + ((t - t0) / (t1 - t0)) * (y1 - y0);
    }

    function arrowPath(a, b, arrow) {
        const x0 = lanesX + laneWidth * Number(a.l) + 16;
        const x1 = lanesX + laneWidth * Number(b.l) + 16;
        const y0 = a.y + markY;
        const y1 = b.y + markY;
        arrow.ends = a.l === b.l ? [x0 + 14, y0, x0 + 14, y1] : [x0, y0, x1, y1];
        if (a.l === b.l) {
            const bow = x0 + 22;
            return `M${x0 + 6} ${y0}C${bow} ${y0} ${bow} ${y1} ${x1 + 7} ${y1}`;
        }
        const dx = x1 - x0;
        const dy = y1 - y0;
        const length = Math.max(1, Math.hypot(dx, dy));
        return `M${x0 + (dx / length) * 6} ${y0 + (dy / length) * 6}L${x1 - (dx / length) * 8} ${y1 - (dy / length) * 8}`;
    }

    function layout() {
        const scale = toScale.checked;
        svg.classList.toggle('scaled', scale);
        const shown = items.filter(isShown);
        if (!scale && drawing)
            items.forEach((g) => g.classList.remove('crowded', 'quiet'));
        const bottom = scale ? scaled(shown) : sequence(shown);
        anchors = [];
        shown.forEach(function (g) {
            if ((isRow(g) || g.classList.contains('fold')) && (anchors.length === 0 || g.t >= anchors[anchors.length - 1][0]))
                anchors.push([g.t, g.y + markY]);
        });
        if (!drawing) {
            // The picture came drawn in sequence: only the arrows' ends are needed, to find one clicked.
            arrows.forEach((a) => arrowPath(items[Number(a.dataset.a)], items[Number(a.dataset.b)], a));
            return;
        }
        document.querySelectorAll('#spans > .s').forEach(function (r) {
            const y0 = yOf(Number(r.dataset.a));
            r.setAttribute('y', y0.toFixed(1));
            r.setAttribute('height', Math.max(3, yOf(Number(r.dataset.b)) - y0).toFixed(1));
        });
        // Events at one moment in several lanes stand one below the other: a lane's line reaches its
        // own first and last marks whatever the times say.
        const marks = new Map();
        shown.forEach(function (g) {
            if (!isRow(g))
                return;
            const [top, bottom] = marks.get(g.l) || [Infinity, -Infinity];
            marks.set(g.l, [Math.min(top, g.y + markY), Math.max(bottom, g.y + markY)]);
        });
        document.querySelectorAll('#lanes > line').forEach(function (l) {
            const lane = l.classList.contains('guide') ? l.nextElementSibling : l.classList.contains('cap') ? l.previousElementSibling : l;
            const [top, bottom] = marks.get(lane.dataset.l) || [Infinity, -Infinity];
            const y0 = Math.min(top, yOf(Number(lane.dataset.a))).toFixed(1);
            const y1 = Math.max(bottom, yOf(Number(lane.dataset.b))).toFixed(1);
            if (l.classList.contains('guide')) {
                l.setAttribute('y2', y0);
            } else if (l === lane) {
                l.setAttribute('y1', y0);
                l.setAttribute('y2', y1);
            } else {
                l.setAttribute('y1', y1);
                l.setAttribute('y2', y1);
            }
        });
        arrows.forEach(function (a) {
            a.setAttribute('d', arrowPath(items[Number(a.dataset.a)], items[Number(a.dataset.b)], a));
        });
        const height = Math.ceil(bottom + 40);
        svg.setAttribute('height', height);
        const box = svg.getAttribute('viewBox').split(' ');
        box[3] = String(height);
        svg.setAttribute('viewBox', box.join(' '));
    }

    function tell(g) {
        if (!g) {
            info.textContent = 'Click or hover on a row for its words, time and thread; click an arrow for its cause and effect.';
        } else if (isRow(g)) {
            info.textContent = (laneNames.get(g.l) || '') + ' · ' + seconds(g.t) + '\n' + words(g);
        } else {
            info.textContent = g.querySelector('text').firstChild.textContent;
        }
    }

    let selected = null;

    function clearMarks() {
        document.querySelectorAll('#run .hot, #run .cause, #run .effect').forEach(function (e) {
            e.classList.remove('hot', 'cause', 'effect');
        });
    }

    function select(g, scroll) {
        if (selected)
            selected.classList.remove('sel');
        clearMarks();
        selected = g;
        if (!g) {
            tell(null);
            return;
        }
        g.classList.add('sel');
        arrows.forEach(function (a) {
            if (items[Number(a.dataset.a)] === g || items[Number(a.dataset.b)] === g)
                a.classList.add('hot');
        });
        tell(g);
        if (scroll) {
            const box = g.getBoundingClientRect();
            const bar = document.querySelector('.bar').getBoundingClientRect().height;
            if (box.top < bar + 20 || box.bottom > window.innerHeight - 20)
                window.scrollBy(0, box.top - bar - (window.innerHeight - bar) / 3);
        }
    }

    function toggleFold(fold) {
        const n = fold.id.slice(1);
        const copies = document.querySelectorAll('#run .f' + n);
        if (copies.length === 0)
            return;
        const opening = copies[0].classList.contains('hid');
        copies.forEach((e) => e.classList.toggle('hid', !opening));
        const more = fold.querySelector('.more');
        if (more)
            more.textContent = opening ? ' ▾ the first ' + more.dataset.c + ' repeats are open' : ' ▸ open';
        layout();
    }

    function showArrow(a) {
        select(null);
        const cause = items[Number(a.dataset.a)];
        const effect = items[Number(a.dataset.b)];
        a.classList.add('hot');
        cause.classList.add('cause');
        effect.classList.add('effect');
        info.textContent =
            'cause: ' + (laneNames.get(cause.l) || '') + ' · ' + seconds(cause.t) + ' · ' + words(cause) +
            '\neffect: ' + (laneNames.get(effect.l) || '') + ' · ' + seconds(effect.t) + ' · ' + words(effect);
    }

    svg.addEventListener('click', function (event) {
        if (event.target.classList.contains('a')) {
            showArrow(event.target);
            return;
        }
        const g = event.target.closest('#items > g');
        if (!g) {
            const arrow = arrowNear(event);
            if (arrow)
                showArrow(arrow);
            return;
        }
        if (g.classList.contains('fold'))
            toggleFold(g);
        select(g, false);
    });
    svg.addEventListener('mouseover', function (event) {
        const g = event.target.closest('#items > .r');
        if (g)
            tell(g);
    });
    svg.addEventListener('mouseleave', () => tell(selected));

    // The rows and folds the keys walk through, in order.
    const stops = () => items.filter((g) => isShown(g) && (isRow(g) || g.classList.contains('fold')));

    document.addEventListener('keydown', function (event) {
        if (event.altKey || event.ctrlKey || event.metaKey)
            return;
        const all = stops();
        const at = selected ? all.indexOf(selected) : -1;
        let next = null;
        if (event.key === 'ArrowDown' || event.key === 'j')
            next = all[Math.min(all.length - 1, at + 1)];
        else if (event.key === 'ArrowUp' || event.key === 'k')
            next = all[Math.max(0, at - 1)];
        else if (event.key === 'Home')
            next = all[0];
        else if (event.key === 'End')
            next = all[all.length - 1];
        else if ((event.key === 'Enter' || event.key === ' ') && selected && selected.classList.contains('fold'))
            toggleFold(selected);
        else if (event.key === 'Escape')
            select(null);
        else
            return;
        event.preventDefault();
        if (next)
            select(next, true);
    });

    toScale.addEventListener('change', function () {
        layout();
        if (selected)
            select(selected, true);
    });

    drawing = false;
    layout();
    drawing = true;
    tell(null);
    document.documentElement.dataset.ready = performance.now().toFixed(1);
})();
